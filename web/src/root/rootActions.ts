// Every action behind the screens, dialogs, menus and shortcuts: a short run
// of commands, store updates and one toast. The dependencies come in from the
// caller so that the same code runs against the shell or against a test's
// scripted back end.
import { fileDialogs, ipcClient, isInsideShell, shellCopiesPaths } from '../bridge';
import type {
  CreateTagInput,
  CreateVirtualFolderInput,
  IpcClient,
  UpdateTagInput,
  UpdateVirtualFolderInput,
} from '../bridge';
import { libraryStore, selectionStore, settingsStore, uiStore, virtualFolderStore } from '../stores';
import type { LibraryState, NewToast, SelectionState, SettingsState, UiState, VirtualFolderState } from '../stores';
import { createActionContext } from './actionContext';
import { createLibraryActions } from './libraryActions';
import { createNavigationActions } from './navigationActions';
import type { RootStateStore } from './rootState';
import { createSafetyActions } from './safetyActions';
import { createScanActions } from './scanActions';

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
  | 'getLibraryWorkProgress'
  | 'recoverLibrary'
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

export { BACKUP_DEFAULT_FILE_NAME, backupFilters } from './safetyActions';
export { REPOSITORY_HOST_TITLE } from './libraryActions';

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

/** The root's actions, one group per concern over one shared context. */
export function createRootActions(deps: RootDependencies) {
  const context = createActionContext(deps);
  return {
    showErrorToast: context.showErrorToast,
    refreshLibrary: context.refreshLibrary,
    ...createScanActions(context),
    ...createLibraryActions(context),
    ...createNavigationActions(context),
    ...createSafetyActions(context),
  };
}

export type RootActions = ReturnType<typeof createRootActions>;
