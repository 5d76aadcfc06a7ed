import { describe, expect, it } from 'vitest';
import { normalizeError } from '../bridge';
import { translate } from '../i18n';
import { failure, held } from '../stores/testSupport';
import { BACKUP_DEFAULT_FILE_NAME, backupFilters } from './rootActions';
import { frenchStatus, plan, refreshCommands, rootHarness } from './rootTestSupport';
import type { Answers, DialogAnswers } from './rootTestSupport';

const backupFilter = [{ name: 'Sauvegarde Korvane', extensions: ['korvane-backup'] }];

describe('running a confirmation', () => {
  it('is busy while its action runs and ignores a second confirm meanwhile', async () => {
    const harness = rootHarness({ insideShell: false });
    const step = held<void, void>();
    let runs = 0;
    harness.state.setState({
      pendingConfirmation: {
        title: 'Titre',
        description: 'Description',
        label: 'Confirmer',
        tone: 'primary',
        run: () => {
          runs += 1;
          return step();
        },
      },
    });
    const first = harness.actions.runConfirmation();
    expect(harness.state.getState().confirmationBusy).toBe(true);
    await harness.actions.runConfirmation();
    expect(runs).toBe(1);
    step.calls[0]?.resolve();
    await first;
    expect(harness.state.getState()).toMatchObject({ confirmationBusy: false, pendingConfirmation: null });
    expect(harness.toasts()).toEqual([{ tone: 'success', title: 'Confirmer', description: null }]);
  });

  it('a failed action is toasted under the title and the confirmation stays', async () => {
    const harness = rootHarness();
    const pending = {
      title: 'Supprimer le tag',
      description: '',
      label: 'Supprimer',
      tone: 'danger' as const,
      run: () => Promise.reject(failure('notFound', 'Ce tag n’existe plus.')),
    };
    harness.state.setState({ pendingConfirmation: pending });
    await harness.actions.runConfirmation();
    expect(harness.toasts()).toEqual([{ tone: 'danger', title: 'Supprimer le tag', description: 'Ce tag n’existe plus.' }]);
    expect(harness.state.getState()).toMatchObject({ confirmationBusy: false, pendingConfirmation: pending });
  });

  it('without a pending confirmation nothing happens', async () => {
    const harness = rootHarness();
    await harness.actions.runConfirmation();
    expect(harness.toasts()).toEqual([]);
  });
});

describe('backups', () => {
  it('the save dialog proposes the default name and the backup filter', async () => {
    const harness = rootHarness();
    await harness.actions.createBackup();
    expect(harness.dialogCalls).toEqual([
      {
        dialog: 'chooseBackupDestination',
        options: { title: 'Créer une sauvegarde', defaultPath: 'Korvane.korvane-backup', filters: backupFilter },
      },
    ]);
    expect(BACKUP_DEFAULT_FILE_NAME).toBe('Korvane.korvane-backup');
    expect(backupFilters((key) => translate('en', key))).toEqual([{ name: 'Korvane backup', extensions: ['korvane-backup'] }]);
    expect(harness.backend.calls).toEqual([
      { command: 'createBackup', input: { destinationPath: 'D:\\Korvane.korvane-backup' } },
    ]);
    expect(harness.toasts()).toEqual([
      { tone: 'success', title: 'Créer une sauvegarde', description: 'Korvane.korvane-backup' },
    ]);
  });

  const outcomes: [string, DialogAnswers, Answers, string | null][] = [
    ['a cancelled picker shows nothing', { destination: null }, {}, null],
    ['a failing picker shows a toast', { destination: failure('unknown', 'Dialogue indisponible.') }, {}, 'Dialogue indisponible.'],
    ['a refused backup shows a toast', {}, { createBackup: failure('io', 'Écriture impossible.') }, 'Écriture impossible.'],
  ];
  it.each(outcomes)('%s', async (_name, dialogs, answers, message) => {
    const harness = rootHarness({ dialogs, answers });
    await harness.actions.createBackup();
    expect(harness.toasts()).toEqual(
      message === null ? [] : [{ tone: 'danger', title: 'Créer une sauvegarde', description: message }],
    );
    if (dialogs.destination !== undefined) expect(harness.backend.calls).toEqual([]);
  });
});

describe('restoring a backup', () => {
  it('asks for the file, closes the dialog and asks for a confirmation', async () => {
    const harness = rootHarness();
    harness.ui.getState().openDialog('settings');
    await harness.actions.restoreBackup();
    expect(harness.dialogCalls).toEqual([
      { dialog: 'chooseBackup', options: { title: 'Restaurer une sauvegarde', filters: backupFilter } },
    ]);
    expect(harness.ui.getState().activeDialog).toBeNull();
    expect(harness.backend.calls).toEqual([]);
    expect(harness.state.getState().pendingConfirmation).toMatchObject({
      title: 'Restaurer une sauvegarde',
      description:
        'La bibliothèque actuelle sera remplacée par cette sauvegarde. Une copie de sécurité de la bibliothèque actuelle est enregistrée avant la restauration.',
      label: 'Restaurer',
      tone: 'primary',
    });
  });

  it('on confirm restores, clears the selection and initialises again', async () => {
    const harness = rootHarness({ answers: { initializeApp: frenchStatus({ passwordConfigured: true, isLocked: true }) } });
    harness.selection.getState().setSelection([1, 2]);
    harness.state.setState({ navigationHistory: [{ scope: { kind: 'all' }, title: null }] });
    await harness.actions.restoreBackup();
    await harness.actions.runConfirmation();
    expect(harness.backend.calls.slice(0, 2)).toEqual([
      { command: 'restoreBackup', input: { backupPath: 'D:\\old.korvane-backup' } },
      { command: 'initializeApp', input: undefined },
    ]);
    expect(harness.selection.getState().selectedCount).toBe(0);
    // The restored library has a password: the lock screen follows.
    expect(harness.library.getState().phase).toBe('locked');
    expect(harness.state.getState().navigationHistory).toHaveLength(1);
    expect(harness.toasts()).toEqual([{ tone: 'success', title: 'Restaurer', description: null }]);
  });

  it('a failed restore is reported, the confirmation stays and the live library is read again', async () => {
    const refused = failure('unknown', 'Le service de surveillance n’a pas redémarré.');
    const harness = rootHarness({ answers: { restoreBackup: refused } });
    harness.selection.getState().setSelection([1]);
    await harness.actions.restoreBackup();
    await harness.actions.runConfirmation();
    expect(harness.backend.commands().slice(0, 2)).toEqual(['restoreBackup', 'initializeApp']);
    expect(harness.library.getState().phase).toBe('ready');
    expect(harness.selection.getState().selectedCount).toBe(1);
    expect(harness.state.getState().pendingConfirmation?.title).toBe('Restaurer une sauvegarde');
    expect(harness.toasts()).toEqual([
      { tone: 'danger', title: 'Restaurer une sauvegarde', description: refused.message },
    ]);
  });

  const pickerCases: [string, DialogAnswers, string | null][] = [
    ['a cancelled picker asks nothing', { backup: null }, null],
    ['a failing picker is reported', { backup: failure('unknown', 'Dialogue indisponible.') }, 'Dialogue indisponible.'],
  ];
  it.each(pickerCases)('%s and leaves the dialog open', async (_name, dialogs, message) => {
    const harness = rootHarness({ dialogs });
    harness.ui.getState().openDialog('settings');
    await harness.actions.restoreBackup();
    expect(harness.state.getState().pendingConfirmation).toBeNull();
    expect(harness.ui.getState().activeDialog).toBe('settings');
    expect(harness.toasts()).toEqual(
      message === null ? [] : [{ tone: 'danger', title: 'Restaurer une sauvegarde', description: message }],
    );
  });
});

describe('the error screen\'s ways out', () => {
  it('restores the chosen backup without a confirmation and initialises the restored library', async () => {
    const harness = rootHarness();
    harness.state.setState({
      recoveryError: { code: 'io', message: 'Avant.', recoverable: true, internalCause: null, context: null },
    });
    await harness.actions.restoreOverRefusedLibrary();
    expect(harness.dialogCalls).toEqual([
      { dialog: 'chooseBackup', options: { title: 'Restaurer une sauvegarde', filters: backupFilter } },
    ]);
    expect(harness.backend.calls.slice(0, 2)).toEqual([
      { command: 'restoreBackup', input: { backupPath: 'D:\\old.korvane-backup' } },
      { command: 'initializeApp', input: undefined },
    ]);
    expect(harness.state.getState()).toMatchObject({ recoveryBusy: false, recoveryError: null, pendingConfirmation: null });
    expect(harness.library.getState().phase).toBe('ready');
  });

  const failures: [string, DialogAnswers, Answers, string | null][] = [
    ['a cancelled picker restores nothing', { backup: null }, {}, null],
    ['a failing picker is shown on the screen', { backup: failure('unknown', 'Dialogue indisponible.') }, {}, 'Dialogue indisponible.'],
    [
      'a refused backup is shown on the screen',
      {},
      { restoreBackup: failure('backupInvalid', 'La sauvegarde sélectionnée n’est pas une base Korvane valide.') },
      'La sauvegarde sélectionnée n’est pas une base Korvane valide.',
    ],
  ];
  it.each(failures)('%s, without a toast nor a new initialisation', async (_name, dialogs, answers, message) => {
    const harness = rootHarness({ dialogs, answers });
    await harness.actions.restoreOverRefusedLibrary();
    expect(harness.backend.commands()).not.toContain('initializeApp');
    expect(harness.state.getState().recoveryBusy).toBe(false);
    expect(harness.state.getState().recoveryError?.message ?? null).toBe(message);
    expect(harness.toasts()).toEqual([]);
  });

  it('recovers the refused library, keeps the report for the screen, and opens the library only when asked', async () => {
    const recover = held<void, unknown>();
    const harness = rootHarness({ answers: { recoverLibrary: () => recover() } });
    harness.state.setState({ recoveryError: normalizeError(failure('io', 'Avant.')) });
    const running = harness.actions.recoverRefusedLibrary();
    expect(harness.state.getState()).toMatchObject({ recoveryBusy: true, recoveringLibrary: true, recoveryError: null });
    await harness.actions.recoverRefusedLibrary();
    expect(recover.calls).toHaveLength(1);
    const report = { items: 9, tags: 2, tagLinks: 7, placements: 3, folders: 1, watchRoots: 1, droppedLinks: 0,
      lostItems: 1, lostTags: 0, lostTagLinks: 0, lostPlacements: 0, lostFolders: 0, lostWatchRoots: 0,
      unreadableRanges: 1, settingsLost: false, damagedPath: '/d/korvane.sqlite3.damaged-1' };
    recover.calls[0]?.resolve(report);
    await running;
    expect(harness.state.getState()).toMatchObject({ recoveryBusy: false, recoveringLibrary: false, recoveryReport: report });
    expect(harness.backend.commands()).not.toContain('initializeApp');

    await harness.actions.openRecoveredLibrary();
    expect(harness.backend.commands()).toContain('initializeApp');
    expect(harness.state.getState().recoveryReport).toBeNull();
    expect(harness.library.getState().phase).toBe('ready');
    expect(harness.toasts()).toEqual([]);
  });

  it('keeps a failed recovery for the screen, the refused library staying as it was', async () => {
    const message = 'Le disque de la bibliothèque est plein : Korvane ne peut plus y écrire. La récupération n’a pas abouti.';
    const harness = rootHarness({ answers: { recoverLibrary: failure('databaseUnavailable', message) } });
    await harness.actions.recoverRefusedLibrary();
    expect(harness.backend.commands()).toEqual(['recoverLibrary']);
    expect(harness.state.getState()).toMatchObject({ recoveryBusy: false, recoveringLibrary: false, recoveryReport: null });
    expect(harness.state.getState().recoveryError?.message).toBe(message);
    expect(harness.toasts()).toEqual([]);
  });

  it('opens the data folder, and keeps its failure for the screen', async () => {
    const harness = rootHarness({ answers: { openDataDirectory: failure('appNotInitialized', 'Pas encore.') } });
    await harness.actions.openDataFolderFromErrorScreen();
    expect(harness.backend.commands()).toEqual(['openDataDirectory']);
    expect(harness.state.getState().recoveryError?.message).toBe('Pas encore.');
    expect(harness.toasts()).toEqual([]);
  });
});

describe('rebuilding the index', () => {
  it('asks first, then rebuilds and re-reads the library', async () => {
    const harness = rootHarness();
    harness.ui.getState().openDialog('settings');
    harness.actions.requestIndexRebuild();
    expect(harness.ui.getState().activeDialog).toBeNull();
    expect(harness.state.getState().pendingConfirmation).toMatchObject({
      title: 'Reconstruire l’index',
      label: 'Reconstruire l’index',
      description: 'Korvane va reconstruire les index de la base locale. Tes fichiers, tags et dossiers restent intacts.',
      tone: 'primary',
    });
    await harness.actions.runConfirmation();
    expect(harness.backend.commands()[0]).toBe('rebuildIndex');
    expect(harness.backend.commands().slice(1).sort()).toEqual([...refreshCommands].sort());
    expect(harness.toasts()).toEqual([{ tone: 'success', title: 'Reconstruire l’index', description: null }]);
  });
});

describe('password and lock', () => {
  it('saving a password marks it configured, closes the dialog and says so', async () => {
    const harness = rootHarness();
    harness.ui.getState().openDialog('password');
    await harness.actions.savePassword(null, 'nouveau-secret');
    expect(harness.backend.calls).toEqual([
      { command: 'setAppPassword', input: { currentPassword: null, newPassword: 'nouveau-secret' } },
    ]);
    expect(harness.library.getState().bootstrap?.passwordConfigured).toBe(true);
    expect(harness.ui.getState().activeDialog).toBeNull();
    expect(harness.toasts()).toEqual([{ tone: 'success', title: 'Modifier le mot de passe', description: null }]);
  });

  it('removing the password marks it gone, closes the dialog and says so', async () => {
    const harness = rootHarness();
    harness.library.getState().setPasswordConfigured(true);
    harness.ui.getState().openDialog('password');
    await harness.actions.removePassword('ancien-secret');
    expect(harness.backend.calls).toEqual([
      { command: 'removeAppPassword', input: { currentPassword: 'ancien-secret' } },
    ]);
    expect(harness.library.getState().bootstrap?.passwordConfigured).toBe(false);
    expect(harness.ui.getState().activeDialog).toBeNull();
    expect(harness.toasts()).toEqual([{ tone: 'success', title: 'Désactiver le mot de passe', description: null }]);
  });

  const wrongCurrent = failure('invalidPassword', 'Mot de passe actuel incorrect.');
  const refusals: [string, Answers, (h: ReturnType<typeof rootHarness>) => Promise<void>, boolean][] = [
    ['a refused new password', { setAppPassword: wrongCurrent }, (h) => h.actions.savePassword('faux', 'nouveau-secret'), false],
    ['a refused removal', { removeAppPassword: wrongCurrent }, (h) => h.actions.removePassword('faux'), true],
  ];
  it.each(refusals)('%s goes back to the dialog only', async (_name, answers, run, configured) => {
    const harness = rootHarness({ answers });
    harness.library.getState().setPasswordConfigured(configured);
    harness.ui.getState().openDialog('password');
    await expect(run(harness)).rejects.toMatchObject({ message: 'Mot de passe actuel incorrect.' });
    expect(harness.toasts()).toEqual([]);
    expect(harness.ui.getState().activeDialog).toBe('password');
    expect(harness.library.getState().bootstrap?.passwordConfigured).toBe(configured);
  });

  it('locking closes the dialog and shows the lock screen', async () => {
    const harness = rootHarness();
    harness.ui.getState().openDialog('settings');
    await harness.actions.lockNow();
    expect(harness.backend.commands()).toEqual(['lockApp']);
    expect(harness.ui.getState().activeDialog).toBeNull();
    expect(harness.library.getState().phase).toBe('locked');
    expect(harness.toasts()).toEqual([]);
  });

  it('a refused lock is reported and the library stays open', async () => {
    const harness = rootHarness({ answers: { lockApp: failure('unknown', 'Verrouillage impossible.') } });
    await harness.actions.lockNow();
    expect(harness.library.getState().phase).toBe('ready');
    expect(harness.toasts()).toEqual([{ tone: 'danger', title: 'Verrouiller maintenant', description: 'Verrouillage impossible.' }]);
  });

  it('unlocking is busy until the library is initialised again', async () => {
    const answer = held<unknown, unknown>();
    const harness = rootHarness({ answers: { unlockApp: answer } });
    harness.library.setState({ phase: 'locked' });
    harness.state.setState({ unlockError: failure('invalidPassword', 'Ancien échec.').details });
    const done = harness.actions.unlock('bon-secret');
    expect(harness.state.getState()).toMatchObject({ unlockBusy: true, unlockError: null });
    await harness.actions.unlock('bon-secret');
    expect(answer.calls).toHaveLength(1);
    answer.calls[0]?.resolve({ passwordConfigured: true, isLocked: false });
    await done;
    expect(harness.backend.commands().slice(0, 2)).toEqual(['unlockApp', 'initializeApp']);
    expect(harness.backend.inputsOf('unlockApp')).toEqual([{ password: 'bon-secret' }]);
    expect(harness.library.getState().phase).toBe('ready');
    expect(harness.state.getState().unlockBusy).toBe(false);
  });

  it('a wrong password stays on the lock screen with its message and no toast', async () => {
    const wrong = failure('invalidPassword', 'Mot de passe incorrect.');
    const harness = rootHarness({ answers: { unlockApp: wrong } });
    harness.library.setState({ phase: 'locked' });
    await expect(harness.actions.unlock('faux')).resolves.toBeUndefined();
    expect(harness.state.getState()).toMatchObject({ unlockBusy: false, unlockError: wrong.details });
    expect(harness.library.getState().phase).toBe('locked');
    expect(harness.toasts()).toEqual([]);
  });
});

describe('organising files on disk', () => {
  it('plans for the selection in the chosen folder and opens the dialog', async () => {
    const harness = rootHarness();
    harness.selection.getState().setSelection([3, 1]);
    await harness.actions.planOrganization();
    expect(harness.dialogCalls).toEqual([{ dialog: 'chooseFolder', options: 'Choisir le dossier de rangement' }]);
    expect(harness.backend.calls).toEqual([
      { command: 'previewOrganization', input: { itemIds: [3, 1], destinationPath: 'C:\\picked' } },
    ]);
    expect(harness.state.getState()).toMatchObject({ plan, plannedItemIds: [3, 1] });
    expect(harness.ui.getState().activeDialog).toBe('organization');
  });

  const planNothing: [string, number[], DialogAnswers][] = [
    ['no selection', [], {}],
    ['a cancelled picker', [1], { folder: null }],
  ];
  it.each(planNothing)('%s plans nothing', async (_name, selected, dialogs) => {
    const harness = rootHarness({ dialogs });
    harness.selection.getState().setSelection(selected);
    await harness.actions.planOrganization();
    expect(harness.backend.calls).toEqual([]);
    expect(harness.ui.getState().activeDialog).toBeNull();
    expect(harness.toasts()).toEqual([]);
  });

  it('a refused plan is reported', async () => {
    const harness = rootHarness({ answers: { previewOrganization: failure('validationFailed', 'Volume différent.') } });
    harness.selection.getState().setSelection([1]);
    await harness.actions.planOrganization();
    expect(harness.state.getState().plan).toBeNull();
    expect(harness.toasts()).toEqual([
      { tone: 'danger', title: 'Ranger les fichiers automatiquement', description: 'Volume différent.' },
    ]);
  });

  function planned(answers: Answers = {}) {
    const harness = rootHarness({ answers });
    harness.selection.getState().setSelection([1, 2]);
    harness.state.setState({ plan, plannedItemIds: [1, 2] });
    harness.ui.getState().openDialog('organization');
    return harness;
  }

  it('executing moves the planned ids, clears plan and selection and says how many moved', async () => {
    const harness = planned();
    // The selection may have changed since the plan: the planned ids are moved.
    harness.selection.getState().setSelection([9]);
    await harness.actions.executeOrganization();
    expect(harness.backend.calls[0]).toEqual({
      command: 'executeOrganization',
      input: { itemIds: [1, 2], destinationPath: 'D:\\Rangement' },
    });
    expect(harness.backend.commands().slice(1).sort()).toEqual([...refreshCommands].sort());
    expect(harness.state.getState()).toMatchObject({ plan: null, plannedItemIds: [], organizationBusy: false });
    expect(harness.selection.getState().selectedCount).toBe(0);
    expect(harness.ui.getState().activeDialog).toBeNull();
    expect(harness.toasts()).toEqual([
      { tone: 'success', title: 'Rangement terminé', description: '3 fichier(s) déplacé(s) et relié(s) dans Korvane.' },
    ]);
  });

  it('a failed execution keeps the dialog open with its plan', async () => {
    const harness = planned({ executeOrganization: failure('alreadyExists', 'Un fichier porte déjà ce nom.') });
    await harness.actions.executeOrganization();
    expect(harness.state.getState()).toMatchObject({ plan, plannedItemIds: [1, 2], organizationBusy: false });
    expect(harness.ui.getState().activeDialog).toBe('organization');
    expect(harness.selection.getState().selectedCount).toBe(2);
    expect(harness.toasts()).toEqual([
      { tone: 'danger', title: 'Ranger les fichiers automatiquement', description: 'Un fichier porte déjà ce nom.' },
    ]);
  });

  it('closing the dialog while the rangement runs does nothing, nor does a second start', async () => {
    const answer = held<unknown, unknown>();
    const harness = planned({ executeOrganization: answer });
    const run = harness.actions.executeOrganization();
    expect(harness.state.getState().organizationBusy).toBe(true);
    harness.actions.closeOrganization();
    await harness.actions.executeOrganization();
    expect(answer.calls).toHaveLength(1);
    expect(harness.state.getState().plan).toEqual(plan);
    expect(harness.ui.getState().activeDialog).toBe('organization');
    answer.calls[0]?.resolve({ movedItems: 2, createdFolders: 0 });
    await run;
    expect(harness.state.getState().organizationBusy).toBe(false);
  });

  it('closing the dialog when idle drops the plan', () => {
    const harness = planned();
    harness.actions.closeOrganization();
    expect(harness.state.getState()).toMatchObject({ plan: null, plannedItemIds: [] });
    expect(harness.ui.getState().activeDialog).toBeNull();
  });

  it('without a plan nothing is executed', async () => {
    const harness = rootHarness();
    harness.state.setState({ plannedItemIds: [1] });
    await harness.actions.executeOrganization();
    harness.state.setState({ plan, plannedItemIds: [] });
    await harness.actions.executeOrganization();
    expect(harness.backend.calls).toEqual([]);
  });
});
