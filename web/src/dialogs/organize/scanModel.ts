// What the scan dialog shows and allows, derived from the followed scan.
import type { ScanProgress, ScanSummary } from '../../bridge';
import type { TranslationKey, Translate } from '../../i18n';

/** The bar's fill before anything is counted, so it never looks empty. */
export const IDLE_BAR_WIDTH = 8;

/** The width of the band that sweeps along the bar while the walk runs. */
export const SWEEP_BAR_WIDTH = 30;

export type ScanMode = 'running' | 'summary';

export interface ScanTile {
  value: number;
  label: string;
}

export interface ScanOutcome {
  cancelled: boolean;
  text: string;
}

export interface ScanView {
  mode: ScanMode;
  title: string;
  /** Undefined when there is nothing to say under the title. */
  description: string | undefined;
  /** Whether the frame's close button, Escape and the backdrop close. */
  closable: boolean;
  cancelDisabled: boolean;
  /**
   * Running only: the entries found so far while discovering, then
   * "processed / discovered"; the preparing text without progress.
   */
  counterText: string;
  percent: number;
  /** The bar shows activity, not a share: nothing is processed before the batch is written. */
  indeterminate: boolean;
  /** Width of the bar's fill, in per cent of the bar. */
  barWidth: number;
  /** Value announced by the progress bar; left out while nothing is counted. */
  ariaValueNow: number | undefined;
  /** Summary only; empty while running. */
  tiles: readonly ScanTile[];
  /** Summary only. */
  outcome: ScanOutcome | null;
}

function count(value: number): number {
  return Number.isFinite(value) && value > 0 ? value : 0;
}

/**
 * Share of the discovered entries already processed, in whole per cent
 * (halves upward), never above 100: the walker can process entries it counts
 * late, and 0 while nothing is discovered.
 */
export function scanPercent(progress: ScanProgress | null): number {
  if (progress === null) return 0;
  const discovered = count(progress.discovered);
  if (discovered === 0) return 0;
  return Math.min(100, Math.round((count(progress.processed) * 100) / discovered));
}

export function scanMode(summary: ScanSummary | null): ScanMode {
  return summary === null ? 'running' : 'summary';
}

function runningDescription(progress: ScanProgress | null, t: Translate): string {
  const name = progress?.currentDisplayName ?? null;
  return name === null || name === '' ? t('scan.background') : name;
}

const tileLabels: readonly [keyof Pick<ScanSummary, 'added' | 'duplicates' | 'ignored' | 'errors'>, TranslationKey][] = [
  ['added', 'scan.addedLabel'],
  ['duplicates', 'scan.presentLabel'],
  ['ignored', 'scan.ignoredLabel'],
  ['errors', 'scan.errorsLabel'],
];

export function scanView(
  progress: ScanProgress | null,
  summary: ScanSummary | null,
  cancelling: boolean,
  t: Translate,
): ScanView {
  const percent = scanPercent(progress);
  // The walk only gathers entries; they are counted as processed when the
  // whole batch is written after it, so a share would sit at 0 until then.
  const discovering = progress?.phase === 'discovering';
  // The one batch write that follows the walk counts nothing until it commits.
  const writing =
    progress?.phase === 'indexing' && count(progress.processed) === 0 && count(progress.discovered) > 0;
  const sweeping = discovering || writing;
  const running = {
    counterText:
      progress === null
        ? t('app.loading')
        : discovering
          ? t('scan.found', { count: count(progress.discovered) })
          : `${count(progress.processed)} / ${count(progress.discovered)}`,
    percent,
    indeterminate: sweeping,
    barWidth: sweeping ? SWEEP_BAR_WIDTH : percent === 0 ? IDLE_BAR_WIDTH : percent,
    ariaValueNow: sweeping || percent === 0 ? undefined : percent,
  };
  if (summary !== null) {
    return {
      mode: 'summary',
      title: t('scan.complete'),
      description: t('scan.summary', {
        added: summary.added,
        duplicates: summary.duplicates,
        ignored: summary.ignored,
        errors: summary.errors,
      }),
      closable: true,
      cancelDisabled: true,
      ...running,
      tiles: tileLabels.map(([field, key]) => ({ value: summary[field], label: t(key) })),
      outcome: summary.cancelled
        ? { cancelled: true, text: t('scan.cancelledMessage') }
        : { cancelled: false, text: t('scan.updatedMessage') },
    };
  }
  return {
    mode: 'running',
    title: t('scan.discovering'),
    description: runningDescription(progress, t),
    // A running scan keeps the dialog up until its summary arrives; with no
    // progress at all there is no scan to follow nor to cancel, and a dialog
    // that could not be left would lock the whole window.
    closable: progress === null,
    cancelDisabled: progress === null || !progress.canCancel || cancelling,
    ...running,
    tiles: [],
    outcome: null,
  };
}

export function scanCloseHandler(closable: boolean, onClose: () => void): () => void {
  return closable ? onClose : () => {};
}
