// The dialogs of the ready screen and the item menu, each shown while the UI
// store or the root's view state asks for it. Each value is read through its
// own selector, and what only one dialog shows (a scan's progress, a plan) is
// read inside that dialog's slot, so a scan's progress re-renders its dialog
// alone, and nothing while another dialog is open.
import { useMemo } from 'react';
import { useStore } from 'zustand';
import { buildItemMenuEntries, itemMenuLabel, type Gestures } from './app';
import { ConfirmDialog, ContextMenu } from './components';
import { OrganizationDialog, RestoreProgressDialog, ScanDialog } from './dialogs/organize';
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
  const contextMenu = useStore(state, (s) => s.contextMenu);
  const editingTag = useStore(state, (s) => s.editingTag);
  const editingFolder = useStore(state, (s) => s.editingFolder);
  const newFolderParentId = useStore(state, (s) => s.newFolderParentId);
  const folderBusy = useStore(state, (s) => s.folderBusy);
  const pendingConfirmation = useStore(state, (s) => s.pendingConfirmation);
  const confirmationBusy = useStore(state, (s) => s.confirmationBusy);
  const restoring = useStore(state, (s) => s.restoring);
  const tags = useLibraryStore((s) => s.tags);
  const passwordConfigured = useLibraryStore((s) => s.bootstrap?.passwordConfigured ?? false);
  const selectedIds = useSelectionStore((s) => s.selectedIds);
  const activeDialog = useUiStore((s) => s.activeDialog);
  const settings = useSettingsStore((s) => s.settings);
  const settingsSaving = useSettingsStore((s) => s.isSaving);
  const folders = useVirtualFolderStore((s) => s.folders);
  const selectedIdsList = useMemo(() => selectedIdList(selectedIds), [selectedIds]);

  const menuTarget = contextMenu;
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
          tag={activeDialog === 'editTag' ? editingTag : null}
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
          folder={activeDialog === 'editFolder' ? editingFolder : null}
          parentId={newFolderParentId}
          folders={folders}
          busy={folderBusy}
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
          busy={folderBusy}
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
        <OrganizationSlot state={state} gestures={gestures} />
      )}
      {activeDialog === 'scanProgress' && (
        <ScanSlot state={state} gestures={gestures} />
      )}
      {/* The restore's progress takes the place of its confirmation, which
          comes back if the restore fails. */}
      {restoring && <RestoreProgressSlot state={state} />}
      {pendingConfirmation && !restoring && (
        <ConfirmDialog
          open
          title={pendingConfirmation.title}
          subject={pendingConfirmation.subject}
          description={pendingConfirmation.description}
          confirmLabel={pendingConfirmation.label || t('common.confirm')}
          tone={pendingConfirmation.tone}
          busy={confirmationBusy}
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

interface SlotProps {
  state: RootStateStore;
  gestures: Gestures;
}

function OrganizationSlot({ state, gestures }: SlotProps) {
  const plan = useStore(state, (s) => s.plan);
  const busy = useStore(state, (s) => s.organizationBusy);
  return (
    <OrganizationDialog
      open
      plan={plan}
      busy={busy}
      onConfirm={gestures.onConfirmOrganization}
      onClose={gestures.onCloseOrganization}
    />
  );
}

/** A running restore's progress; the error screen shows it too. */
export function RestoreProgressSlot({ state }: { state: RootStateStore }) {
  const progress = useStore(state, (s) => s.restoreProgress);
  return <RestoreProgressDialog open progress={progress} />;
}

function ScanSlot({ state, gestures }: SlotProps) {
  const progress = useStore(state, (s) => s.progress);
  const summary = useStore(state, (s) => s.summary);
  const cancelling = useStore(state, (s) => s.cancelling);
  return (
    <ScanDialog
      open
      progress={progress}
      summary={summary}
      cancelling={cancelling}
      onCancel={gestures.onCancelScan}
      onClose={gestures.onCloseScan}
    />
  );
}
