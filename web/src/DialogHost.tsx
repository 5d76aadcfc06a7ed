// The dialogs of the ready screen and the item menu, each shown while the UI
// store or the root's view state asks for it. It reads its own slices, so a
// dialog opening or a scan's progress re-renders it and not the screen.
import { useMemo } from 'react';
import { useStore } from 'zustand';
import { buildItemMenuEntries, itemMenuLabel, type Gestures } from './app';
import { ConfirmDialog, ContextMenu } from './components';
import { OrganizationDialog, ScanDialog } from './dialogs/organize';
import { PasswordDialog, SettingsDialog } from './dialogs/settings';
import { EditTagsDialog, FolderDialog, TagDialog } from './dialogs/tags';
import { useI18n } from './i18n';
import { selectedIdList, type RootActions, type RootStateStore } from './root';
import { AssignFolderDialog } from './sidebar';
import {
  selectionStore,
  uiStore,
  useLibraryStore,
  useSelectionStore,
  useSettingsStore,
  useUiStore,
  useVirtualFolderStore,
} from './stores';

export interface DialogHostProps {
  state: RootStateStore;
  actions: RootActions;
  gestures: Gestures;
}

export function DialogHost({ state, actions, gestures }: DialogHostProps) {
  const { t } = useI18n();
  const view = useStore(state);
  const tags = useLibraryStore((s) => s.tags);
  const passwordConfigured = useLibraryStore((s) => s.bootstrap?.passwordConfigured ?? false);
  const selectedIds = useSelectionStore((s) => s.selectedIds);
  const activeDialog = useUiStore((s) => s.activeDialog);
  const settings = useSettingsStore((s) => s.settings);
  const settingsSaving = useSettingsStore((s) => s.isSaving);
  const folders = useVirtualFolderStore((s) => s.folders);
  const selectedIdsList = useMemo(() => selectedIdList(selectedIds), [selectedIds]);

  const menuTarget = view.contextMenu;
  const menuEntries = useMemo(
    () =>
      menuTarget === null
        ? []
        : buildItemMenuEntries(menuTarget.item, selectedIdsList, t, {
            openEntry: gestures.onOpen,
            reveal: gestures.onReveal,
            copyPath: gestures.onCopyPath,
            selectOnly: (id) => selectionStore.getState().selectOnly(id),
            openDialog: (name) => uiStore.getState().openDialog(name),
            toggleFavorites: (items) => void actions.toggleFavorites(items),
            refreshOneItem: (id) => void actions.refreshOneItem(id),
            relink: (id) => void actions.relink(id),
            removeIds: (ids) => void actions.removeIdsFromLibrary(ids),
          }),
    [menuTarget, selectedIdsList, t, gestures, actions],
  );

  return (
    <>
      {(activeDialog === 'createTag' || activeDialog === 'editTag') && (
        <TagDialog
          open
          tag={activeDialog === 'editTag' ? view.editingTag : null}
          tags={tags}
          onSave={gestures.onSaveTag}
          onRequestDelete={gestures.onRequestTagDeletion}
          onClose={gestures.onCloseDialog}
        />
      )}
      {activeDialog === 'assignTags' && (
        <EditTagsDialog
          open
          itemIds={selectedIdsList}
          tags={tags}
          onComplete={gestures.onTagsEdited}
          onClose={gestures.onCloseDialog}
        />
      )}
      {(activeDialog === 'createFolder' || activeDialog === 'editFolder') && (
        <FolderDialog
          open
          folder={activeDialog === 'editFolder' ? view.editingFolder : null}
          parentId={view.newFolderParentId}
          folders={folders}
          busy={view.folderBusy}
          onSave={gestures.onSaveFolder}
          onCreateChild={gestures.onCreateChildFolder}
          onRequestDelete={gestures.onRequestFolderDeletion}
          onClose={gestures.onCloseDialog}
        />
      )}
      {activeDialog === 'assignFolder' && (
        <AssignFolderDialog
          open
          folders={folders}
          selectedCount={selectedIdsList.length}
          busy={view.folderBusy}
          onSave={gestures.onAssignSelectedToFolder}
          onClose={gestures.onCloseDialog}
        />
      )}
      {activeDialog === 'settings' && (
        <SettingsDialog
          open
          settings={settings}
          saving={settingsSaving}
          passwordConfigured={passwordConfigured}
          onUpdate={gestures.onUpdateSettings}
          onCreateBackup={gestures.onBackup}
          onRestoreBackup={gestures.onRestoreBackup}
          onOpenDataDirectory={gestures.onOpenDataDirectory}
          onRebuildIndex={gestures.onRequestIndexRebuild}
          onOpenRepository={gestures.onOpenRepository}
          onManagePassword={gestures.onManagePassword}
          onLockNow={gestures.onLockNow}
          onClose={gestures.onCloseDialog}
        />
      )}
      {activeDialog === 'password' && (
        <PasswordDialog
          open
          configured={passwordConfigured}
          onSave={gestures.onSavePassword}
          onRemove={gestures.onRemovePassword}
          onClose={gestures.onCloseDialog}
        />
      )}
      {activeDialog === 'organization' && (
        <OrganizationDialog
          open
          plan={view.plan}
          busy={view.organizationBusy}
          onConfirm={gestures.onConfirmOrganization}
          onClose={gestures.onCloseOrganization}
        />
      )}
      {activeDialog === 'scanProgress' && (
        <ScanDialog
          open
          progress={view.progress}
          summary={view.summary}
          cancelling={view.cancelling}
          onCancel={gestures.onCancelScan}
          onClose={gestures.onCloseScan}
        />
      )}
      {view.pendingConfirmation && (
        <ConfirmDialog
          open
          title={view.pendingConfirmation.title}
          subject={view.pendingConfirmation.subject}
          description={view.pendingConfirmation.description}
          confirmLabel={view.pendingConfirmation.label || t('common.confirm')}
          tone={view.pendingConfirmation.tone}
          busy={view.confirmationBusy}
          onConfirm={gestures.onRunConfirmation}
          onClose={gestures.onDismissConfirmation}
        />
      )}
      {menuTarget && (
        // A named region around the menu: every text of the page sits in a landmark.
        <section aria-label={itemMenuLabel(menuTarget.item)}>
          <ContextMenu
            open
            x={menuTarget.x}
            y={menuTarget.y}
            label={itemMenuLabel(menuTarget.item)}
            items={menuEntries}
            onClose={gestures.onCloseContextMenu}
          />
        </section>
      )}
    </>
  );
}
