// Tags, virtual folders, favourites, removals, the items' file actions and the settings.
import type { LibraryItem, Tag, UpdateSettingsInput, VirtualFolder } from '../bridge';
import type { ActionContext } from './actionContext';
import { isFolderWithin } from './navigation';
import type { FolderSaveRecord, TagSaveRecord } from './rootActions';

/** Names the site that hosts the project page, in both languages. */
export const REPOSITORY_HOST_TITLE = 'GitHub';

export function createLibraryActions(context: ActionContext) {
  const {
    state,
    stores,
    client,
    dialogs,
    clipboard,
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
    confirm,
  } = context;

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
      subject: tag.name,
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
      subject: folder.name,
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

  return {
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
    updateSettings,
    openDataDirectory,
    openRepository,
  };
}
