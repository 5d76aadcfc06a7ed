// The scans started from the interface and the scan dialog that follows them.
import type { ScanProgress, ScanSummary } from '../bridge';
import type { ActionContext } from './actionContext';
import { initialScanProgress } from './rootState';

export function createScanActions(context: ActionContext) {
  const {
    state,
    stores,
    client,
    dialogs,
    insideShell,
    selection,
    ui,
    text,
    showErrorToast,
    refreshLibrary,
    showScope,
    virtualFolderTarget,
  } = context;

  // Scans started from the interface; any other scan (the start-up rescan, the
  // rescan after an unlock or a restore) runs behind the sidebar's activity entry.
  const startedScans = new Set<string>();
  // Starts sent and not yet answered: the back end's first progress can come
  // before the answer that names the scan.
  let startsUnderWay = 0;
  const scanDialogShown = (): boolean => ui().activeDialog === 'scanProgress';
  // The dialog shows at the gesture, before the scan has a name: a start
  // answers only once its root is checked and watched, seconds on a large
  // tree. Its cancel button waits for the name.
  const waitingProgress = (): ScanProgress => ({ ...initialScanProgress(''), canCancel: false });
  const starting = async <T>(start: () => Promise<T>): Promise<T> => {
    startsUnderWay += 1;
    if (!scanDialogShown()) {
      state.setState({ progress: waitingProgress(), summary: null, cancelling: false });
      ui().openDialog('scanProgress');
    }
    try {
      return await start();
    } catch (error) {
      // Nothing started: the waiting dialog goes, unless a scan's own progress took it over.
      if (state.getState().progress?.scanId === '') {
        state.setState({ progress: null, summary: null });
        if (scanDialogShown()) ui().closeDialog();
      }
      throw error;
    } finally {
      startsUnderWay -= 1;
    }
  };

  const followScan = (scanId: string): void => {
    startedScans.add(scanId);
    const { progress, summary, cancelling } = state.getState();
    const same = progress?.scanId === scanId;
    state.setState({
      progress: same ? progress : initialScanProgress(scanId),
      summary: summary?.scanId === scanId ? summary : null,
      // A cancellation requested for an earlier scan must not disable this one's button.
      cancelling: same ? cancelling : false,
    });
    ui().openDialog('scanProgress');
  };

  const addFilesFromPaths = async (paths: readonly string[]): Promise<void> => {
    if (!insideShell() || paths.length === 0) return;
    const target = virtualFolderTarget();
    try {
      const started = await starting(() => client.addFiles({ paths: [...paths], virtualFolderId: target }));
      // Files added into the folder on screen appear there; anything else is found under all files.
      if (target === null) showScope({ kind: 'all' });
      followScan(started.scanId);
    } catch (error) {
      showErrorToast(error, text('welcome.addFiles'));
    }
  };

  const addFiles = async (): Promise<void> => {
    if (!insideShell()) return;
    let paths: string[];
    try {
      paths = await dialogs.chooseFiles({ title: text('welcome.addFiles') });
    } catch (error) {
      showErrorToast(error, text('welcome.addFiles'));
      return;
    }
    await addFilesFromPaths(paths);
  };

  const addFolder = async (): Promise<void> => {
    if (!insideShell()) return;
    try {
      const path = await dialogs.chooseFolder(text('welcome.addFolder'));
      if (path === null) return;
      const target = virtualFolderTarget();
      const { includeHiddenFiles, includeSystemFiles, followReparsePoints } =
        stores.settings.getState().settings.indexing;
      const started = await starting(() =>
        client.addFolder({
          path,
          virtualFolderId: target,
          recursive: true,
          includeHiddenFiles,
          includeSystemFiles,
          followReparsePoints,
        }),
      );
      if (target === null) showScope({ kind: 'all' });
      followScan(started.scanId);
    } catch (error) {
      showErrorToast(error, text('welcome.addFolder'));
    }
  };

  const rescanAllRoots = async (): Promise<void> => {
    if (!insideShell()) return;
    try {
      const started = await starting(() => client.rescanRoots({ watchRootIds: null }));
      followScan(started.scanId);
    } catch (error) {
      showErrorToast(error, text('sidebar.indexing'));
    }
  };

  const cancelScan = async (): Promise<void> => {
    if (!insideShell()) return;
    const scanId = state.getState().progress?.scanId;
    if (scanId === undefined) return;
    state.setState({ cancelling: true });
    try {
      await client.cancelScan({ scanId });
    } catch (error) {
      // The request did not reach the scan: offer the button again.
      if (state.getState().progress?.scanId === scanId) state.setState({ cancelling: false });
      showErrorToast(error, text('scan.cancel'));
    }
  };

  /** A scan started from the interface takes over the scan dialog; any other shows in the sidebar only. */
  const showScanProgress = (progress: ScanProgress): void => {
    state.setState({ progress, summary: null });
    if (startsUnderWay > 0) startedScans.add(progress.scanId);
    if (startedScans.has(progress.scanId) || scanDialogShown()) ui().openDialog('scanProgress');
  };

  /**
   * A finished scan: the selection dropped, the library re-read, and its summary
   * shown when the user started it, follows it, or it reports errors.
   */
  const showScanSummary = (summary: ScanSummary): void => {
    state.setState({ summary, cancelling: false });
    if (startsUnderWay > 0) startedScans.add(summary.scanId);
    const failed = summary.errors > 0 || summary.issues.length > 0;
    if (startedScans.has(summary.scanId) || scanDialogShown() || failed) ui().openDialog('scanProgress');
    selection().clear();
    void refreshLibrary().catch(() => undefined);
  };

  /** The sidebar's activity entry: the running scan's dialog, else a rescan of every root. */
  const openActivity = async (): Promise<void> => {
    const { progress, summary } = state.getState();
    if (progress !== null && summary === null) {
      ui().openDialog('scanProgress');
      return;
    }
    await rescanAllRoots();
  };

  const closeScan = (): void => {
    state.setState({ progress: null, summary: null });
    ui().closeDialog();
  };

  return {
    followScan,
    addFilesFromPaths,
    addFiles,
    addFolder,
    rescanAllRoots,
    openActivity,
    cancelScan,
    showScanProgress,
    showScanSummary,
    closeScan,
  };
}
