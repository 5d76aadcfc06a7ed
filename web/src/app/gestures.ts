// The gestures of the screens and dialogs, turned into the root's actions and
// store calls. Built once per root; every handler reads the stores when it
// runs, so the handlers never go stale and can be handed out as they are.
import type { LibraryItem, LibraryScope, NormalizedError, QuerySort, Tag, UpdateSettingsInput, VirtualFolder } from '../bridge';
import type { Breadcrumb, FolderSaveRecord, RootActions, RootStateStore, RootStores, TagSaveRecord } from '../root';
import { selectedIdList, selectedListedItems } from '../root';
import type { DialogName } from '../stores';

export interface SelectGestureFlags {
  toggle: boolean;
  range: boolean;
}

export interface RowEditTagsSources {
  /** The selection at the moment of the click. */
  currentSelection: () => ReadonlySet<number>;
  onSelect: (id: number, flags: SelectGestureFlags) => void;
  onEditSelectedTags: () => void;
}

/**
 * Edit tags on a row edits the selection, so a row outside it first becomes the
 * selection alone; otherwise the dialog would open for rows the user did not point at.
 */
export function editTagsOfRow({
  currentSelection,
  onSelect,
  onEditSelectedTags,
}: RowEditTagsSources): (id: number) => void {
  return (id) => {
    if (!currentSelection().has(id)) onSelect(id, { toggle: false, range: false });
    onEditSelectedTags();
  };
}

export interface GestureSources {
  state: RootStateStore;
  stores: Pick<RootStores, 'library' | 'selection' | 'ui'>;
  actions: RootActions;
  /** The breadcrumbs on screen at the moment of the gesture. */
  breadcrumbs: () => readonly Breadcrumb[];
}

export function createGestures({ state, stores, actions, breadcrumbs }: GestureSources) {
  const library = () => stores.library.getState();
  const selection = () => stores.selection.getState();
  const ui = () => stores.ui.getState();
  const openDialog = (name: DialogName) => ui().openDialog(name);
  const closeDialog = () => ui().closeDialog();
  const selectedIds = () => selectedIdList(selection().selectedIds);

  const createChildFolder = (folder: VirtualFolder) => {
    state.setState({ editingFolder: null, newFolderParentId: folder.id });
    openDialog('createFolder');
  };

  const select = (id: number, flags: SelectGestureFlags) => {
    if (flags.range) {
      selection().selectRange(
        library().items.map((listed) => listed.id),
        id,
        flags.toggle,
      );
    } else if (flags.toggle) {
      selection().toggle(id);
    } else {
      selection().selectOnly(id);
    }
  };
  const editSelectedTags = () => openDialog('assignTags');

  return {
    // Library view.
    onQueryChange: (text: string) => library().setQuery(text),
    onScopeChange: (scope: LibraryScope) => actions.changeScope(scope),
    onSortChange: (sort: QuerySort) => {
      selection().clear();
      library().setSort(sort);
    },
    onNavigateBack: () => actions.navigateBack(),
    onNavigateBreadcrumb: (index: number) => actions.navigateToBreadcrumb(breadcrumbs(), index),
    onSelect: select,
    onClearSelection: () => selection().clear(),
    onRetry: () => void library().reloadItems(),
    onLoadMore: () => void library().loadMore(),
    onCreateTag: () => {
      state.setState({ editingTag: null });
      openDialog('createTag');
    },
    onEditTag: (tag: Tag) => {
      state.setState({ editingTag: tag });
      openDialog('editTag');
    },
    onDropItemsOnTag: (tag: Tag, itemIds: readonly number[]) => void actions.addTagByDrop(tag, itemIds),
    onCreateFolder: () => {
      state.setState({ editingFolder: null, newFolderParentId: null });
      openDialog('createFolder');
    },
    onCreateChildFolder: createChildFolder,
    onEditFolder: (folder: VirtualFolder) => {
      state.setState({ editingFolder: folder, newFolderParentId: folder.parentId });
      openDialog('editFolder');
    },
    onDropItemsOnFolder: (folder: VirtualFolder, itemIds: readonly number[]) =>
      void actions.dropItemsOnFolder(folder, itemIds),
    onBackup: () => void actions.createBackup(),
    onRescan: () => void actions.openActivity(),
    onOpenSettings: () => openDialog('settings'),
    onAddFiles: () => void actions.addFiles(),
    onAddFolder: () => void actions.addFolder(),
    onEditSelectedTags: editSelectedTags,
    onEditItemTags: editTagsOfRow({
      currentSelection: () => selection().selectedIds,
      onSelect: select,
      onEditSelectedTags: editSelectedTags,
    }),
    onAssignSelectedFolder: () => openDialog('assignFolder'),
    onFavoriteSelected: () =>
      void actions.toggleFavorites(selectedListedItems(library().items, selection().selectedIds)),
    onOrganizeSelected: () => void actions.planOrganization(),
    onRemoveSelected: () => void actions.removeIdsFromLibrary(selectedIds()),
    onFavoriteItem: (item: LibraryItem) => void actions.toggleFavorites([item]),
    onCopyPath: (id: number) => void actions.copyPath(id),
    onReveal: (id: number) => void actions.reveal(id),
    onOpen: (id: number) => void actions.openEntry(id),
    onContextMenu: (item: LibraryItem, x: number, y: number) => state.setState({ contextMenu: { item, x, y } }),

    // Screens.
    onRetryInitialize: () => void library().initialize(),
    onUnlock: (password: string) => actions.unlock(password),
    onRestoreBackup: () => void actions.restoreBackup(),
    onRestoreOverRefusedLibrary: () => void actions.restoreOverRefusedLibrary(),
    onOpenDataFolderFromErrorScreen: () => void actions.openDataFolderFromErrorScreen(),
    onRecoverLibrary: () => void actions.recoverRefusedLibrary(),
    onOpenRecoveredLibrary: () => void actions.openRecoveredLibrary(),

    // Dialogs.
    onCloseDialog: closeDialog,
    onSaveTag: (record: TagSaveRecord) => actions.saveTag(record),
    onRequestTagDeletion: (tag: Tag) => actions.requestTagDeletion(tag),
    onTagsEdited: () => void actions.refreshLibrary().catch(() => undefined),
    onSaveFolder: (record: FolderSaveRecord) => actions.saveFolder(record),
    onRequestFolderDeletion: (folder: VirtualFolder) => actions.requestFolderDeletion(folder),
    onAssignSelectedToFolder: (folderId: number | null) =>
      actions.assignIdsToFolder(selectedIds(), folderId, { fromDialog: true }),
    onUpdateSettings: (patch: UpdateSettingsInput) => void actions.updateSettings(patch),
    onOpenDataDirectory: () => void actions.openDataDirectory(),
    onRequestIndexRebuild: () => actions.requestIndexRebuild(),
    onOpenRepository: () => void actions.openRepository(),
    onManagePassword: () => openDialog('password'),
    onLockNow: () => void actions.lockNow(),
    onSavePassword: (currentPassword: string | null, newPassword: string) =>
      actions.savePassword(currentPassword, newPassword),
    onRemovePassword: (currentPassword: string) => actions.removePassword(currentPassword),
    onConfirmOrganization: () => void actions.executeOrganization(),
    onCloseOrganization: () => actions.closeOrganization(),
    onCancelScan: () => void actions.cancelScan(),
    onCloseScan: () => actions.closeScan(),
    onRunConfirmation: () => void actions.runConfirmation(),
    onDismissConfirmation: () => actions.dismissConfirmation(),
    onCloseContextMenu: () => state.setState({ contextMenu: null }),
    /** A failed window action of the title bar. */
    onWindowError: (error: NormalizedError) => actions.showErrorToast(error),
  };
}

export type Gestures = ReturnType<typeof createGestures>;
