import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { LibraryWorkProgress, RestoreBackupResult } from '../bridge';
import { failure, held, settle } from '../stores/testSupport';
import { WORK_POLL_INTERVAL_MS } from './libraryWork';
import { frenchStatus, rootHarness } from './rootTestSupport';

const reading = (overrides: Partial<LibraryWorkProgress>): LibraryWorkProgress => ({
  work: 'restore',
  phase: 'copying',
  done: 1200,
  total: 10000,
  ...overrides,
});

const restored: RestoreBackupResult = { restored: true, safetyBackupPath: '/b/Korvane-before-restore-1.korvane-backup', restartRequired: false };

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

// The restore is held until the test answers it; the poll answers from the list.
function restoring(readings: LibraryWorkProgress[]) {
  const restore = held<unknown, RestoreBackupResult>();
  const harness = rootHarness({
    answers: {
      restoreBackup: restore,
      getLibraryWorkProgress: () => readings.shift() ?? reading({ work: null }),
      initializeApp: frenchStatus(),
    },
  });
  const polls = () => harness.backend.commands().filter((c) => c === 'getLibraryWorkProgress').length;
  const tick = async () => {
    await vi.advanceTimersByTimeAsync(WORK_POLL_INTERVAL_MS);
    await settle();
  };
  return { harness, restore, polls, tick };
}

describe('a restore followed in its progress dialog', () => {
  it('shows the restore’s own readings in place of the confirmation, then stops asking', async () => {
    const { harness, restore, polls, tick } = restoring([
      reading({ work: null }),
      reading({ phase: 'copying', done: 1200 }),
      reading({ work: 'upgrade', phase: 'rebuilding', done: 9000 }),
      reading({ phase: 'safetyCopy', done: 8000 }),
    ]);
    await harness.actions.restoreBackup();
    const confirmation = harness.state.getState().pendingConfirmation;
    const running = harness.actions.runConfirmation();
    await settle();
    expect(harness.state.getState()).toMatchObject({ restoring: true, restoreProgress: null });
    expect(polls()).toBe(0);

    const shown: (LibraryWorkProgress | null)[] = [];
    for (let k = 0; k < 4; k += 1) {
      await tick();
      shown.push(harness.state.getState().restoreProgress);
    }
    // A reading of no work, or of another, leaves what was shown.
    expect(shown.map((p) => p?.done ?? null)).toEqual([null, 1200, 1200, 8000]);
    expect(harness.state.getState().pendingConfirmation).toBe(confirmation);

    restore.calls[0]?.resolve(restored);
    await running;
    expect(harness.state.getState()).toMatchObject({ restoring: false, restoreProgress: null, pendingConfirmation: null });
    const asked = polls();
    await tick();
    await tick();
    expect(polls()).toBe(asked);
    expect(harness.toasts()).toEqual([{ tone: 'success', title: 'Restaurer', description: null }]);
  });

  it('gives the confirmation back when the restore fails', async () => {
    const { harness, restore, tick } = restoring([reading({})]);
    await harness.actions.restoreBackup();
    const running = harness.actions.runConfirmation();
    await tick();
    expect(harness.state.getState().restoreProgress?.done).toBe(1200);
    restore.calls[0]?.reject(failure('backupInvalid', 'La sauvegarde sélectionnée n’est pas une base Korvane valide.'));
    await running;
    expect(harness.state.getState()).toMatchObject({ restoring: false, restoreProgress: null });
    expect(harness.state.getState().pendingConfirmation?.title).toBe('Restaurer une sauvegarde');
  });

  it('is shown for the error screen’s restore as well', async () => {
    const { harness, restore, tick } = restoring([reading({ phase: 'installing', done: 9600 })]);
    const running = harness.actions.restoreOverRefusedLibrary();
    await settle();
    await tick();
    expect(harness.state.getState()).toMatchObject({ restoring: true, recoveryBusy: true });
    expect(harness.state.getState().restoreProgress?.phase).toBe('installing');
    restore.calls[0]?.resolve(restored);
    await running;
    expect(harness.state.getState()).toMatchObject({ restoring: false, restoreProgress: null, recoveryBusy: false });
  });
});

describe('the open followed on the start-up screen', () => {
  it('mirrors the back end’s readings while it waits and forgets them at the stop', async () => {
    const { harness, polls, tick } = restoring([reading({ work: 'repair', phase: 'rebuilding', done: 4000 }), reading({ work: null })]);
    const stop = harness.actions.followStartupWork();
    await tick();
    expect(harness.state.getState().startupWork).toMatchObject({ work: 'repair', done: 4000 });
    await tick();
    expect(harness.state.getState().startupWork).toBeNull();
    stop();
    const asked = polls();
    await tick();
    expect(polls()).toBe(asked);
  });
});
