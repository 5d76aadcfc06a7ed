import { describe, expect, it } from 'vitest';
import type { NormalizedError } from '../bridge';
import { offersRecovery, recoveryLostSomething } from './errorScreenModel';

function refusal(code: NormalizedError['code'], context: Record<string, string> | null): NormalizedError {
  return { code, message: 'Refusée.', recoverable: false, internalCause: null, context };
}

describe('the error screen offers a recovery', () => {
  const file = { databasePath: '/home/a/korvane.sqlite3', backupsFolder: '/home/a/backups' };
  const cases: [string, NormalizedError | null, boolean][] = [
    ['for a library refused as damaged', refusal('databaseCorrupt', file), true],
    ['not for an empty file set aside', refusal('databaseCorrupt', { ...file, setAsidePath: '/home/a/k.empty-1' }), false],
    ['not for a journal set aside', refusal('databaseUnavailable', { ...file, journalPath: '/home/a/k-wal.foreign-1' }), false],
    ['not for a newer version', refusal('migrationFailed', file), false],
    ['not for a read-only disk', refusal('databaseUnavailable', file), false],
    ['not when no file is named', refusal('databaseCorrupt', null), false],
    ['not without an error', null, false],
  ];
  it.each(cases)('%s', (_name, error, offered) => {
    expect(offersRecovery(error)).toBe(offered);
  });
});

describe('a recovery report says whether something was lost', () => {
  const whole = {
    lostItems: 0, lostTags: 0, lostTagLinks: 0, lostPlacements: 0, lostFolders: 0, lostWatchRoots: 0,
    unreadableRanges: 0, droppedLinks: 0, settingsLost: false,
  };
  it.each([
    ['everything read', whole, false],
    ['items lost', { ...whole, lostItems: 10 }, true],
    ['tag links lost', { ...whole, lostTagLinks: 1 }, true],
    ['folders lost', { ...whole, lostFolders: 2 }, true],
    ['a watched root lost', { ...whole, lostWatchRoots: 1 }, true],
    ['a range of rows unreadable', { ...whole, unreadableRanges: 1 }, true],
    ['links to lost rows dropped', { ...whole, droppedLinks: 3 }, true],
    ['the settings lost', { ...whole, settingsLost: true }, true],
  ])('%s', (_, report, lost) => {
    expect(recoveryLostSomething(report)).toBe(lost);
  });
});
