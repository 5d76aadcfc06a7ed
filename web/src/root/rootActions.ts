// Every action behind the screens, dialogs, menus and shortcuts: a short run
// of commands, store updates and one toast. The dependencies come in from the
// caller so that the same code runs against the shell or against a test's
// scripted back end.
import { fileDialogs, ipcClient, isInsideShell, normalizeError, shellCopiesPaths } from '../bridge';
import type {
  CreateTagInput,
  CreateVirtualFolderInput,
  DialogFilter,
  IpcClient,
  LibraryItem,
  LibraryScope,
  ScanProgress,
  ScanSummary,
  Tag,
  UpdateSettingsInput,
  UpdateTagInput,
  UpdateVirtualFolderInput,
  VirtualFolder,
} from '../bridge';
import { translate, type TranslationKey, type TranslationParameters } from '../i18n';
import { libraryStore, selectionStore, settingsStore, uiStore, virtualFolderStore } from '../stores';
import type { LibraryState, NewToast, SelectionState, SettingsState, UiState, VirtualFolderState } from '../stores';
import { isFolderWithin } from './navigation';
import type { Breadcrumb } from './navigation';
import { initialScanProgress } from './rootState';
import type { PendingConfirmation, RootStateStore } from './rootState';

export type RootClient = Pick<
  IpcClient,
  | 'addFiles'
  | 'addFolder'
  | 'rescanRoots'
  | 'cancelScan'
  | 'createTag'
  | 'updateTag'
  | 'deleteTag'
  | 'assignTags'
  | 'createVirtualFolder'
  | 'updateVirtualFolder'
  | 'deleteVirtualFolder'
  | 'assignItemsToVirtualFolder'
  | 'removeItemsFromLibrary'
  | 'setItemsFavorite'
  | 'copyPathPayload'
  | 'openItem'
  | 'revealItem'
  | 'refreshItems'
  | 'relinkItem'
  | 'createBackup'
  | 'restoreBackup'
  | 'rebuildIndex'
  | 'setAppPassword'
  | 'removeAppPassword'
  | 'previewOrganization'
  | 'executeOrganization'
  | 'openDataDirectory'
  | 'openRepository'
>;

export type RootDialogs = Pick<
  typeof fileDialogs,
  'chooseFiles' | 'chooseFolder' | 'chooseBackup' | 'chooseBackupDestination'
>;

export interface ClipboardWriter {
  writeText: (text: string) => Promise<void>;
}

interface Readable<S> {
  getState: () => S;
}

export interface RootStores {
  library: Readable<LibraryState>;
  selection: Readable<SelectionState>;
  settings: Readable<SettingsState>;
  ui: Readable<UiState>;
  folders: Readable<VirtualFolderState>;
}

export interface RootDependencies {
  state: RootStateStore;
  stores: RootStores;
  client: RootClient;
  dialogs: RootDialogs;
  clipboard: ClipboardWriter;
  /** Where every notice goes: the toast stack. */
  notify: (toast: NewToast) => void;
  /** Outside the shell no command is invoked. */
  insideShell: () => boolean;
  /** The shell put a copied path on the system clipboard itself. */
  shellCopiesPaths: () => boolean;
}

export type TagSaveRecord = CreateTagInput | UpdateTagInput;
export type FolderSaveRecord = CreateVirtualFolderInput | UpdateVirtualFolderInput;

export const BACKUP_DEFAULT_FILE_NAME = 'Korvane.korvane-backup';
export const backupFilters: readonly DialogFilter[] = Object.freeze([
  Object.freeze({ name: 'Sauvegarde Korvane', extensions: ['korvane-backup'] }),
]);

/** Names the site that hosts the project page, in both languages. */
export const REPOSITORY_HOST_TITLE = 'GitHub';

const noClipboardMessage = 'Le presse-papiers n’est pas accessible depuis cette fenêtre.';

// Looked up at each copy: the web view may grant the clipboard after the page started.
const webViewClipboard: ClipboardWriter = {
  writeText: (text) => {
    const clipboard = (globalThis as { navigator?: { clipboard?: Partial<ClipboardWriter> } }).navigator?.clipboard;
    if (typeof clipboard?.writeText !== 'function') return Promise.reject(new Error(noClipboardMessage));
    return clipboard.writeText.call(clipboard, text);
  },
};

/** The page's own singletons: the shell's client and dialogs, the shared stores, the toast stack. */
export function defaultRootDependencies(state: RootStateStore): RootDependencies {
  return {
    state,
    stores: {
      library: libraryStore,
      selection: selectionStore,
      settings: settingsStore,
      ui: uiStore,
      folders: virtualFolderStore,
    },
    client: ipcClient,
    dialogs: fileDialogs,
    clipboard: webViewClipboard,
    notify: (toast) => {
      uiStore.getState().pushToast(toast);
    },
    insideShell: isInsideShell,
    shellCopiesPaths,
  };
}

export function createRootActions(deps: RootDependencies) {
  const { state, stores, client, dialogs, clipboard, notify, insideShell, shellCopiesPaths: shellCopies } = deps;
  const library = () => stores.library.getState();
  const selection = () => stores.selection.getState();
  const ui = () => stores.ui.getState();

  // Read at each notice, so a language switch applies to the next toast.
  const text = (key: TranslationKey, parameters?: TranslationParameters) =>
    translate(stores.settings.getState().settings.language, key, parameters);

  const showErrorToast = (error: unknown, title?: string): void => {
    notify({ tone: 'danger', title: title ?? text('error.unknown'), description: normalizeError(error).message });
  };

  const showSuccess = (title: string, description: string | null = null): void => {
    notify({ tone: 'success', title, description });
  };

  /** Tags, statistics, first page and folder list; rejects only when the folder list fails. */
  const refreshLibrary = async (): Promise<void> => {
    if (!insideShell()) return;
    const [, folders] = await Promise.allSettled([library().refreshAll(), stores.folders.getState().refresh()]);
    if (folders.status === 'rejected') throw folders.reason;
  };

  // After a failed open or reveal the item's status is re-read; that refresh's
  // own failure would only repeat the toast just shown.
  const refreshQuietly = (): Promise<void> => refreshLibrary().catch(() => undefined);

  // Scans started from the interface; any other scan (the start-up rescan, the
  // rescan after an unlock or a restore) runs behind the sidebar's activity entry.
  const startedScans = new Set<string>();
  // Starts sent and not yet answered: the back end's first progress can come
  // before the answer that names the scan.
  let startsUnderWay = 0;
  const starting = async <T>(start: Promise<T>): Promise<T> => {
    startsUnderWay += 1;
    try {
      return await start;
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

  /** A fresh view of one scope: no selection, no trail of entered directories. */
  const showScope = (scope: LibraryScope): void => {
    selection().clear();
    state.setState({ navigationHistory: [], directoryTitle: null });
    library().setScope(scope);
  };

  const virtualFolderTarget = (): number | null => {
    const scope = library().scope;
    return scope.kind === 'folder' ? scope.folderId : null;
  };

  const confirm = (confirmation: PendingConfirmation): void => {
    state.setState({ pendingConfirmation: confirmation });
  };

  const addFilesFromPaths = async (paths: readonly string[]): Promise<void> => {
    if (!insideShell() || paths.length === 0) return;
    const target = virtualFolderTarget();
    try {
      const started = await starting(client.addFiles({ paths: [...paths], virtualFolderId: target }));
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
      const started = await starting(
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
      const started = await starting(client.rescanRoots({ watchRootIds: null }));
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

  /** Rejects on failure, after the toast, so that the dialog stays open. */
  const saveTag = async (record: TagSaveRecord): Promise<void> => {
    if (!insideShell()) return;
    try {
      if ('tagId' in record) await client.updateTag(record);
      else await client.createTag(record);
      await refreshLibrary();
      ui().closeDialog();
      showSuccess(text('common.save'));
    } catch (error) {
      showErrorToast(error, text('tagId' in record ? 'tag.rename' : 'tag.create'));
      throw error;
    }
  };

  const requestTagDeletion = (tag: Tag): void => {
    if (!insideShell()) return;
    ui().closeDialog();
    confirm({
      title: text('tag.delete'),
      description: text('tag.deleteImpact', { count: tag.itemCount }),
      label: text('common.delete'),
      tone: 'danger',
      run: async () => {
        // Leave the tag before it goes: its scope would list nothing under a
        // header naming no tag, as if the library were empty.
        const scope = library().scope;
        if (scope.kind === 'tag' && scope.tagId === tag.id) showScope({ kind: 'all' });
        await client.deleteTag({ tagId: tag.id });
        await refreshLibrary();
      },
    });
  };

  const addTagByDrop = async (tag: Tag, itemIds: readonly number[]): Promise<void> => {
    if (!insideShell() || itemIds.length === 0) return;
    try {
      await client.assignTags({ itemIds: [...itemIds], tagIds: [tag.id] });
      await refreshLibrary();
    } catch (error) {
      showErrorToast(error, text('tag.assign'));
    }
  };

  /** Rejects on failure, after the toast, so that the dialog stays open. */
  const saveFolder = async (record: FolderSaveRecord): Promise<void> => {
    if (!insideShell() || state.getState().folderBusy) return;
    state.setState({ folderBusy: true });
    try {
      if ('folderId' in record) await client.updateVirtualFolder(record);
      else await client.createVirtualFolder(record);
      await stores.folders.getState().refresh();
      ui().closeDialog();
      showSuccess(text('common.save'));
    } catch (error) {
      showErrorToast(error, text('folderId' in record ? 'folder.rename' : 'folder.create'));
      throw error;
    } finally {
      state.setState({ folderBusy: false });
    }
  };

  const requestFolderDeletion = (folder: VirtualFolder): void => {
    if (!insideShell()) return;
    ui().closeDialog();
    confirm({
      title: text('folder.delete'),
      description: text('folder.deleteImpact', { count: folder.itemCount, children: folder.childCount }),
      label: text('common.delete'),
      tone: 'danger',
      run: async () => {
        // Leave the subtree before it goes, so no query names a deleted folder.
        const scope = library().scope;
        if (scope.kind === 'folder' && isFolderWithin(stores.folders.getState().folders, scope.folderId, folder.id)) {
          library().setScope({ kind: 'all' });
        }
        await client.deleteVirtualFolder({ folderId: folder.id });
        selection().clear();
        await refreshLibrary();
      },
    });
  };

  /**
   * Files the ids into the folder (null: out of any folder) and shows it.
   * Rejects on failure, after the toast; a drop ignores the rejection.
   */
  const assignIdsToFolder = async (
    itemIds: readonly number[],
    folderId: number | null,
    options: { fromDialog?: boolean } = {},
  ): Promise<void> => {
    if (!insideShell() || itemIds.length === 0 || state.getState().folderBusy) return;
    state.setState({ folderBusy: true });
    try {
      const result = await client.assignItemsToVirtualFolder({ itemIds: [...itemIds], folderId });
      if (options.fromDialog) ui().closeDialog();
      showScope(folderId === null ? { kind: 'all' } : { kind: 'folder', folderId });
      await refreshLibrary();
      showSuccess(text('folder.assigned'), text('folder.assignedDescription', { count: result.changedItems }));
    } catch (error) {
      showErrorToast(error, text('folder.assign'));
      throw error;
    } finally {
      state.setState({ folderBusy: false });
    }
  };

  const dropItemsOnFolder = (folder: VirtualFolder, itemIds: readonly number[]): Promise<void> =>
    assignIdsToFolder(itemIds, folder.id).catch(() => undefined);

  const removeIdsFromLibrary = async (itemIds: readonly number[]): Promise<void> => {
    if (!insideShell() || itemIds.length === 0) return;
    const ids = [...itemIds];
    const removal = async () => {
      await client.removeItemsFromLibrary({ itemIds: ids });
      selection().clear();
      await refreshLibrary();
    };
    if (!stores.settings.getState().settings.behavior.confirmBeforeRemove) {
      try {
        await removal();
        showSuccess(text('common.remove'));
      } catch (error) {
        showErrorToast(error, text('item.removeFromLibrary'));
      }
      return;
    }
    confirm({
      title: text('item.removeFromLibrary'),
      description: text('item.removeDescription', { count: ids.length }),
      label: text('common.remove'),
      tone: 'danger',
      run: removal,
    });
  };

  /** Marks them all favourite unless every one already is, then unmarks them all. */
  const toggleFavorites = async (items: readonly LibraryItem[]): Promise<void> => {
    if (!insideShell() || items.length === 0) return;
    const favorite = !items.every((item) => item.isFavorite);
    try {
      await client.setItemsFavorite({ itemIds: items.map((item) => item.id), favorite });
      await refreshLibrary();
    } catch (error) {
      showErrorToast(error, text('library.favorites'));
    }
  };

  const copyPath = async (itemId: number): Promise<void> => {
    try {
      if (insideShell()) {
        const { text: path } = await client.copyPathPayload({ itemId });
        // The window's shell has put the answer on the clipboard already;
        // a write of the page's own would come too late after the await.
        if (!shellCopies()) await clipboard.writeText(path);
      } else {
        await clipboard.writeText(library().items.find((item) => item.id === itemId)?.displayPath ?? '');
      }
      showSuccess(text('item.copyPath'));
    } catch (error) {
      showErrorToast(error, text('item.copyPath'));
    }
  };

  /** An available listed folder item is entered as a directory scope; anything else is opened. */
  const openEntry = async (itemId: number): Promise<void> => {
    const item = library().items.find((listed) => listed.id === itemId);
    if (item && item.itemKind === 'folder' && item.status === 'available') {
      const { navigationHistory, directoryTitle } = state.getState();
      state.setState({
        navigationHistory: [...navigationHistory, { scope: library().scope, title: directoryTitle }],
        directoryTitle: item.name,
      });
      selection().clear();
      library().setScope({ kind: 'directory', folderId: item.id });
      return;
    }
    if (!insideShell()) return;
    try {
      await client.openItem({ itemId });
    } catch (error) {
      showErrorToast(error, text('item.open'));
      await refreshQuietly();
    }
  };

  const reveal = async (itemId: number): Promise<void> => {
    if (!insideShell()) return;
    try {
      await client.revealItem({ itemId });
    } catch (error) {
      showErrorToast(error, text('item.reveal'));
      await refreshQuietly();
    }
  };

  const refreshOneItem = async (itemId: number): Promise<void> => {
    if (!insideShell()) return;
    try {
      await client.refreshItems({ itemIds: [itemId] });
      await refreshLibrary();
    } catch (error) {
      showErrorToast(error, text('item.refresh'));
    }
  };

  const relink = async (itemId: number): Promise<void> => {
    if (!insideShell()) return;
    try {
      const [newPath] = await dialogs.chooseFiles({ title: text('item.relink') });
      if (newPath === undefined) return;
      await client.relinkItem({ itemId, newPath });
      await refreshLibrary();
    } catch (error) {
      showErrorToast(error, text('item.relink'));
    }
  };

  const navigateBack = (): void => {
    selection().clear();
    const history = state.getState().navigationHistory;
    const last = history.at(-1);
    if (last === undefined) {
      state.setState({ directoryTitle: null });
      library().setScope({ kind: 'all' });
      return;
    }
    state.setState({ navigationHistory: history.slice(0, -1), directoryTitle: last.title });
    library().setScope(last.scope);
  };

  // Works outside the shell like going back: no command is involved.
  const navigateToBreadcrumb = (breadcrumbs: readonly Breadcrumb[], index: number): void => {
    const crumb = breadcrumbs[index];
    if (crumb === undefined) return;
    selection().clear();
    state.setState({ directoryTitle: crumb.title, navigationHistory: [...crumb.history] });
    library().setScope(crumb.scope);
  };

  const createBackup = async (): Promise<void> => {
    if (!insideShell()) return;
    const title = text('settings.createBackup');
    try {
      const destinationPath = await dialogs.chooseBackupDestination({
        title,
        defaultPath: BACKUP_DEFAULT_FILE_NAME,
        filters: [...backupFilters],
      });
      if (destinationPath === null) return;
      const backup = await client.createBackup({ destinationPath });
      showSuccess(title, backup.fileName);
    } catch (error) {
      showErrorToast(error, title);
    }
  };

  const restoreBackup = async (): Promise<void> => {
    if (!insideShell()) return;
    let backupPath: string | null;
    try {
      backupPath = await dialogs.chooseBackup({ title: text('settings.restoreBackup'), filters: [...backupFilters] });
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
          await client.restoreBackup({ backupPath: path });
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

  const updateSettings = async (patch: UpdateSettingsInput): Promise<void> => {
    if (!insideShell()) return;
    try {
      await stores.settings.getState().update(patch);
    } catch (error) {
      showErrorToast(error, text('settings.title'));
    }
  };

  const openDataDirectory = async (): Promise<void> => {
    if (!insideShell()) return;
    try {
      await client.openDataDirectory();
    } catch (error) {
      showErrorToast(error, text('settings.openDataFolder'));
    }
  };

  const openRepository = async (): Promise<void> => {
    if (!insideShell()) return;
    try {
      await client.openRepository();
    } catch (error) {
      showErrorToast(error, REPOSITORY_HOST_TITLE);
    }
  };

  /** A scope picked in the sidebar or the view: a fresh start there. */
  const changeScope = (scope: LibraryScope): void => showScope(scope);

  const scanDialogShown = (): boolean => ui().activeDialog === 'scanProgress';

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
    showErrorToast,
    refreshLibrary,
    followScan,
    addFilesFromPaths,
    addFiles,
    addFolder,
    rescanAllRoots,
    openActivity,
    cancelScan,
    saveTag,
    requestTagDeletion,
    addTagByDrop,
    saveFolder,
    requestFolderDeletion,
    assignIdsToFolder,
    dropItemsOnFolder,
    removeIdsFromLibrary,
    toggleFavorites,
    copyPath,
    openEntry,
    reveal,
    refreshOneItem,
    relink,
    navigateBack,
    navigateToBreadcrumb,
    createBackup,
    restoreBackup,
    requestIndexRebuild,
    runConfirmation,
    savePassword,
    removePassword,
    lockNow,
    unlock,
    planOrganization,
    executeOrganization,
    closeOrganization,
    updateSettings,
    openDataDirectory,
    openRepository,
    changeScope,
    showScanProgress,
    showScanSummary,
    closeScan,
    dismissConfirmation,
  };
}

export type RootActions = ReturnType<typeof createRootActions>;
