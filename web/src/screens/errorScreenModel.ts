// The error screen's choice of ways out, free of React.
import type { Language, NormalizedError, RecoverLibraryResult } from '../bridge';

/** A text of the error's context, or null. */
export function contextText(error: NormalizedError | null, key: string): string | null {
  const value = error?.context?.[key];
  return typeof value === 'string' && value !== '' ? value : null;
}

/**
 * Recovering what still reads is offered for a library file refused as
 * damaged that is still there: not for one set aside (an empty file), nor for
 * a refusal of another kind (a journal not its own, a read-only disk, a newer
 * version), which a recovery would not mend.
 */
export function offersRecovery(error: NormalizedError | null): boolean {
  if (error?.code !== 'databaseCorrupt') return false;
  return contextText(error, 'databasePath') !== null && contextText(error, 'setAsidePath') === null;
}

const countFormats = new Map<Language, Intl.NumberFormat>();

/** A count of rows in the interface's language, grouped as that language writes it (10 741, 10,741). */
export function formatCount(count: number, language: Language): string {
  let format = countFormats.get(language);
  if (!format) {
    format = new Intl.NumberFormat(language, { useGrouping: true, maximumFractionDigits: 0 });
    countFormats.set(language, format);
  }
  return format.format(count);
}

type LostCounts = Pick<
  RecoverLibraryResult,
  'lostItems' | 'lostTags' | 'lostTagLinks' | 'lostPlacements' | 'lostFolders' | 'lostWatchRoots'
>;

/**
 * Whether the recovery left something behind: rows that did not come back,
 * rows no read could reach, links to what was lost, or the settings. The
 * report then says so first.
 */
export function recoveryLostSomething(
  report: LostCounts & Pick<RecoverLibraryResult, 'unreadableRanges' | 'droppedLinks' | 'settingsLost'>,
): boolean {
  return (
    report.lostItems > 0 ||
    report.lostTags > 0 ||
    report.lostTagLinks > 0 ||
    report.lostPlacements > 0 ||
    report.lostFolders > 0 ||
    report.lostWatchRoots > 0 ||
    report.unreadableRanges > 0 ||
    report.droppedLinks > 0 ||
    report.settingsLost
  );
}

/** A line of the report on what did not come back: its text and its counts. */
export interface LostLine {
  key:
    | 'app.recoveredLostItems'
    | 'app.recoveredLostTags'
    | 'app.recoveredLostTagLinks'
    | 'app.recoveredLostPlacements'
    | 'app.recoveredLostFolders'
    | 'app.recoveredLostWatchRoots';
  lost: number;
  /** The rows the damaged library held, for the kinds the report gives a whole of. */
  total?: number;
}

/** One line per kind of row of which some did not come back, items first. */
export function lostLines(
  report: LostCounts & Pick<RecoverLibraryResult, 'items' | 'tags' | 'folders' | 'watchRoots'>,
): LostLine[] {
  const lines: LostLine[] = [
    { key: 'app.recoveredLostItems', lost: report.lostItems, total: report.items + report.lostItems },
    { key: 'app.recoveredLostTags', lost: report.lostTags, total: report.tags + report.lostTags },
    // The links dropped with what they pointed at have their own line.
    { key: 'app.recoveredLostTagLinks', lost: report.lostTagLinks },
    { key: 'app.recoveredLostPlacements', lost: report.lostPlacements },
    { key: 'app.recoveredLostFolders', lost: report.lostFolders, total: report.folders + report.lostFolders },
    {
      key: 'app.recoveredLostWatchRoots',
      lost: report.lostWatchRoots,
      total: report.watchRoots + report.lostWatchRoots,
    },
  ];
  return lines.filter((line) => line.lost > 0);
}
