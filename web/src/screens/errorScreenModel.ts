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

/**
 * Whether the recovery left something behind: rows no read could reach,
 * links to what was lost, or the settings. The report then says so first.
 */
export function recoveryLostSomething(
  report: Pick<RecoverLibraryResult, 'unreadableRanges' | 'droppedLinks' | 'settingsLost'>,
): boolean {
  return report.unreadableRanges > 0 || report.droppedLinks > 0 || report.settingsLost;
}
