// What the progress of the back end's long work on the library file shows:
// a restore in its dialog, a repair or an update on the start-up screen.
import type { LibraryWork, LibraryWorkPhase, LibraryWorkProgress } from '../bridge';
import type { TranslationKey, Translate } from '../i18n';

/** The bar's fill before anything is done, so it never looks empty (as the scan's). */
export const IDLE_WORK_BAR_WIDTH = 8;

export interface LibraryWorkView {
  title: string;
  /** What is being done now, announced politely when it changes. */
  phaseText: string;
  percentText: string;
  percent: number;
  /** Width of the bar's fill, in per cent of the bar. */
  barWidth: number;
  /** Left out while nothing is done. */
  ariaValueNow: number | undefined;
}

const titles: Record<LibraryWork, TranslationKey> = {
  restore: 'work.restoreTitle',
  repair: 'work.repairTitle',
  upgrade: 'work.upgradeTitle',
};

const phases: Record<LibraryWorkPhase, TranslationKey> = {
  preparing: 'work.preparing',
  copying: 'work.copying',
  rebuilding: 'work.rebuilding',
  checking: 'work.checking',
  safetyCopy: 'work.safetyCopy',
  installing: 'work.installing',
};

/** Whole per cent, halves upward, never above 100; 0 without a total. */
export function libraryWorkPercent(progress: LibraryWorkProgress | null): number {
  if (progress === null || !Number.isFinite(progress.total) || progress.total <= 0) return 0;
  const done = Number.isFinite(progress.done) && progress.done > 0 ? progress.done : 0;
  return Math.min(100, Math.round((done * 100) / progress.total));
}

/**
 * The view of `work`; a reading of another work, or of none (the poll may
 * answer before the work has started or after it ended), counts as nothing
 * done yet.
 */
export function libraryWorkView(work: LibraryWork, progress: LibraryWorkProgress | null, t: Translate): LibraryWorkView {
  const own = progress !== null && progress.work === work ? progress : null;
  const percent = libraryWorkPercent(own);
  const phase = own !== null && own.phase in phases ? own.phase : 'preparing';
  return {
    title: t(titles[work]),
    phaseText: t(phases[phase]),
    percentText: t('work.percent', { percent }),
    percent,
    barWidth: percent === 0 ? IDLE_WORK_BAR_WIDTH : percent,
    ariaValueNow: percent === 0 ? undefined : percent,
  };
}

/** The work the start-up screen names: the open's repair or update, nothing else. */
export function startupWork(progress: LibraryWorkProgress | null): LibraryWork | null {
  return progress?.work === 'repair' || progress?.work === 'upgrade' ? progress.work : null;
}
