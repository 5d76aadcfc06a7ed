// Confirmations, backups and restores, the index rebuild, the password lock and the rangement.
import { normalizeError, type DialogFilter } from '../bridge';
import type { ActionContext } from './actionContext';
import { followLibraryWork } from './libraryWork';

export const BACKUP_DEFAULT_FILE_NAME = 'Korvane.korvane-backup';
/** The file type the backup choosers offer, named in the interface's language. */
export function backupFilters(text: ActionContext['text']): DialogFilter[] {
  return [{ name: text('settings.backupFileType'), extensions: ['korvane-backup'] }];
}

export function createSafetyActions(context: ActionContext) {
  const {
    state,
    client,
    dialogs,
    insideShell,
    library,
    selection,
    ui,
    text,
    showErrorToast,
    showSuccess,
    refreshLibrary,
    confirm,
  } = context;

  const createBackup = async (): Promise<void> => {
    if (!insideShell()) return;
    const title = text('settings.createBackup');
    try {
      const destinationPath = await dialogs.chooseBackupDestination({
        title,
        defaultPath: BACKUP_DEFAULT_FILE_NAME,
        filters: backupFilters(text),
      });
      if (destinationPath === null) return;
      const backup = await client.createBackup({ destinationPath });
      showSuccess(title, backup.fileName);
    } catch (error) {
      showErrorToast(error, title);
    }
  };

  /**
   * Runs the restore of `backupPath` with its progress dialog up meanwhile,
   * fed by the back end's readings of the restore.
   */
  const restoreFollowed = async (backupPath: string): Promise<void> => {
    const restored = client.restoreBackup({ backupPath });
    state.setState({ restoring: true, restoreProgress: null });
    const stop = followLibraryWork(
      () => client.getLibraryWorkProgress(),
      (reading) => {
        if (reading.work === 'restore') state.setState({ restoreProgress: reading });
      },
    );
    try {
      await restored;
    } finally {
      stop();
      state.setState({ restoring: false, restoreProgress: null });
    }
  };

  /**
   * While the library opens: the back end's readings for the loading screen,
   * which names a repair or an update with its progress. Returns the stop.
   */
  const followStartupWork = (): (() => void) => {
    const stop = followLibraryWork(
      () => client.getLibraryWorkProgress(),
      (reading) => state.setState({ startupWork: reading.work === null ? null : reading }),
    );
    return () => {
      stop();
      state.setState({ startupWork: null });
    };
  };

  const restoreBackup = async (): Promise<void> => {
    if (!insideShell()) return;
    let backupPath: string | null;
    try {
      backupPath = await dialogs.chooseBackup({ title: text('settings.restoreBackup'), filters: backupFilters(text) });
    } catch (error) {
      showErrorToast(error, text('settings.restoreBackup'));
      return;
    }
    if (backupPath === null) return;
    const path = backupPath;
    ui().closeDialog();
    confirm({
      title: text('settings.restoreBackup'),
      description: text('settings.restoreConfirm'),
      label: text('common.restore'),
      tone: 'primary',
      run: async () => {
        try {
          await restoreFollowed(path);
        } catch (error) {
          // The restore can fail after the swap (restarting the watcher, dropping
          // the rollback copy): read back whichever library is live now.
          await library().initialize();
          throw error;
        }
        selection().clear();
        await library().initialize();
      },
    });
  };

  /**
   * The error screen's restore: the refused library is kept aside by the back
   * end, so the chosen file alone confirms it. Never rejects: a failure is kept
   * for the error screen, where no toast shows.
   */
  const restoreOverRefusedLibrary = async (): Promise<void> => {
    if (!insideShell() || state.getState().recoveryBusy) return;
    state.setState({ recoveryError: null });
    let backupPath: string | null;
    try {
      backupPath = await dialogs.chooseBackup({ title: text('settings.restoreBackup'), filters: backupFilters(text) });
    } catch (error) {
      state.setState({ recoveryError: normalizeError(error) });
      return;
    }
    if (backupPath === null) return;
    state.setState({ recoveryBusy: true });
    try {
      await restoreFollowed(backupPath);
    } catch (error) {
      state.setState({ recoveryBusy: false, recoveryError: normalizeError(error) });
      return;
    }
    state.setState({ recoveryBusy: false });
    selection().clear();
    await library().initialize();
  };

  /**
   * The error screen's recovery of the refused library into a new one. Never
   * rejects: the report, or the failure, is kept for the error screen, which
   * shows it until the user opens the recovered library.
   */
  const recoverRefusedLibrary = async (): Promise<void> => {
    if (!insideShell() || state.getState().recoveryBusy) return;
    state.setState({ recoveryBusy: true, recoveringLibrary: true, recoveryError: null, recoveryReport: null });
    try {
      const report = await client.recoverLibrary();
      state.setState({ recoveryBusy: false, recoveringLibrary: false, recoveryReport: report });
    } catch (error) {
      state.setState({ recoveryBusy: false, recoveringLibrary: false, recoveryError: normalizeError(error) });
    }
  };

  const openRecoveredLibrary = async (): Promise<void> => {
    if (!insideShell()) return;
    state.setState({ recoveryReport: null, recoveryError: null });
    selection().clear();
    await library().initialize();
  };

  /** Never rejects: a failure is kept for the error screen. */
  const openDataFolderFromErrorScreen = async (): Promise<void> => {
    if (!insideShell()) return;
    state.setState({ recoveryError: null });
    try {
      await client.openDataDirectory();
    } catch (error) {
      state.setState({ recoveryError: normalizeError(error) });
    }
  };

  const requestIndexRebuild = (): void => {
    if (!insideShell()) return;
    ui().closeDialog();
    confirm({
      title: text('settings.rebuildIndex'),
      description: text('settings.rebuildConfirm'),
      label: text('settings.rebuildIndex'),
      tone: 'primary',
      run: async () => {
        await client.rebuildIndex();
        await refreshLibrary();
      },
    });
  };

  const runConfirmation = async (): Promise<void> => {
    const { pendingConfirmation: pending, confirmationBusy } = state.getState();
    if (pending === null || confirmationBusy) return;
    state.setState({ confirmationBusy: true });
    try {
      await pending.run();
      if (state.getState().pendingConfirmation === pending) state.setState({ pendingConfirmation: null });
      showSuccess(pending.label);
    } catch (error) {
      showErrorToast(error, pending.title);
    } finally {
      state.setState({ confirmationBusy: false });
    }
  };

  /** Rejects without a toast: the password dialog shows the message itself. */
  const savePassword = async (currentPassword: string | null, newPassword: string): Promise<void> => {
    if (!insideShell()) return;
    await client.setAppPassword({ currentPassword, newPassword });
    library().setPasswordConfigured(true);
    ui().closeDialog();
    showSuccess(text('auth.change'));
  };

  /** Rejects without a toast: the password dialog shows the message itself. */
  const removePassword = async (currentPassword: string): Promise<void> => {
    if (!insideShell()) return;
    await client.removeAppPassword({ currentPassword });
    library().setPasswordConfigured(false);
    ui().closeDialog();
    showSuccess(text('auth.disable'));
  };

  const lockNow = async (): Promise<void> => {
    if (!insideShell()) return;
    ui().closeDialog();
    try {
      await library().lock();
    } catch (error) {
      showErrorToast(error, text('auth.lockNow'));
    }
  };

  /** Never rejects: a failure is kept for the lock screen. */
  const unlock = async (password: string): Promise<void> => {
    if (!insideShell() || state.getState().unlockBusy) return;
    state.setState({ unlockBusy: true, unlockError: null });
    try {
      await library().unlock(password);
    } catch (error) {
      state.setState({ unlockError: normalizeError(error) });
    } finally {
      state.setState({ unlockBusy: false });
    }
  };

  const planOrganization = async (): Promise<void> => {
    if (!insideShell()) return;
    const itemIds = [...selection().selectedIds];
    if (itemIds.length === 0) return;
    try {
      const destinationPath = await dialogs.chooseFolder(text('organize.chooseDestination'));
      if (destinationPath === null) return;
      const plan = await client.previewOrganization({ itemIds, destinationPath });
      state.setState({ plan, plannedItemIds: itemIds });
      ui().openDialog('organization');
    } catch (error) {
      showErrorToast(error, text('organize.title'));
    }
  };

  const executeOrganization = async (): Promise<void> => {
    if (!insideShell()) return;
    const { plan, plannedItemIds, organizationBusy } = state.getState();
    if (plan === null || plannedItemIds.length === 0 || organizationBusy) return;
    state.setState({ organizationBusy: true });
    try {
      const result = await client.executeOrganization({
        itemIds: plannedItemIds,
        destinationPath: plan.destinationPath,
      });
      selection().clear();
      state.setState({ plan: null, plannedItemIds: [] });
      ui().closeDialog();
      await refreshLibrary();
      showSuccess(text('organize.complete'), text('organize.completeDescription', { count: result.movedItems }));
    } catch (error) {
      showErrorToast(error, text('organize.title'));
    } finally {
      state.setState({ organizationBusy: false });
    }
  };

  const dismissConfirmation = (): void => {
    state.setState({ pendingConfirmation: null });
  };

  /** Files are being moved: the dialog stays until the run ends. */
  const closeOrganization = (): void => {
    if (state.getState().organizationBusy) return;
    state.setState({ plan: null, plannedItemIds: [] });
    ui().closeDialog();
  };

  return {
    createBackup,
    restoreBackup,
    restoreOverRefusedLibrary,
    followStartupWork,
    openDataFolderFromErrorScreen,
    recoverRefusedLibrary,
    openRecoveredLibrary,
    requestIndexRebuild,
    runConfirmation,
    savePassword,
    removePassword,
    lockNow,
    unlock,
    planOrganization,
    executeOrganization,
    closeOrganization,
    dismissConfirmation,
  };
}
