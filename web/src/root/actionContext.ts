// What every group of the root's actions shares: its dependencies, the stores
// read at the moment of the call, the notices, and the few steps they all take.
import { normalizeError, type LibraryScope } from '../bridge';
import { translate, type TranslationKey, type TranslationParameters } from '../i18n';
import type { RootDependencies } from './rootActions';
import type { PendingConfirmation } from './rootState';

export function createActionContext(deps: RootDependencies) {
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

  return {
    state,
    stores,
    client,
    dialogs,
    clipboard,
    notify,
    insideShell,
    shellCopies,
    library,
    selection,
    ui,
    text,
    showErrorToast,
    showSuccess,
    refreshLibrary,
    refreshQuietly,
    showScope,
    virtualFolderTarget,
    confirm,
  };
}

export type ActionContext = ReturnType<typeof createActionContext>;
