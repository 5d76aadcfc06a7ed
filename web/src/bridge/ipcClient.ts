import { toKorvaneError } from './errors';
import { shellInvoke } from './shell';
import type * as T from './types';

/**
 * Invokes a back-end command and returns its decoded result. Every failure,
 * the command's own error record, a refusal by the shell or a failure of the
 * page, is rethrown as KorvaneError.
 */
export async function invokeCommand<R>(command: string, args?: Record<string, unknown>): Promise<R> {
  try {
    return (await shellInvoke(command, args ?? {})) as R;
  } catch (error) {
    throw toKorvaneError(error);
  }
}

// Commands with an input record send it as the single argument `input`;
// the others send no argument at all.
const call =
  <R>(command: string) =>
  (): Promise<R> =>
    invokeCommand<R>(command);
const callWith =
  <I, R>(command: string) =>
  (input: I): Promise<R> =>
    invokeCommand<R>(command, { input });

export const ipcClient = Object.freeze({
  initializeApp: call<T.AppStatus>('initialize_app'),
  unlockApp: callWith<T.UnlockAppInput, T.AuthStatus>('unlock_app'),
  setAppPassword: callWith<T.SetPasswordInput, T.AuthStatus>('set_app_password'),
  removeAppPassword: callWith<T.RemovePasswordInput, T.AuthStatus>('remove_app_password'),
  lockApp: call<T.AuthStatus>('lock_app'),
  getSettings: call<T.Settings>('get_settings'),
  updateSettings: callWith<T.UpdateSettingsInput, T.Settings>('update_settings'),
  listTags: call<T.Tag[]>('list_tags'),
  createTag: callWith<T.CreateTagInput, T.Tag>('create_tag'),
  updateTag: callWith<T.UpdateTagInput, T.Tag>('update_tag'),
  deleteTag: callWith<T.DeleteTagInput, T.DeleteTagResult>('delete_tag'),
  listVirtualFolders: call<T.VirtualFolder[]>('list_virtual_folders'),
  createVirtualFolder: callWith<T.CreateVirtualFolderInput, T.VirtualFolder>('create_virtual_folder'),
  updateVirtualFolder: callWith<T.UpdateVirtualFolderInput, T.VirtualFolder>('update_virtual_folder'),
  deleteVirtualFolder: callWith<T.DeleteVirtualFolderInput, T.DeleteVirtualFolderResult>(
    'delete_virtual_folder',
  ),
  assignItemsToVirtualFolder: callWith<T.AssignItemsToVirtualFolderInput, T.FolderAssignmentResult>(
    'assign_items_to_virtual_folder',
  ),
  addFiles: callWith<T.AddFilesInput, T.ScanStarted>('add_files'),
  addFolder: callWith<T.AddFolderInput, T.ScanStarted>('add_folder'),
  cancelScan: callWith<T.CancelScanInput, T.CancelScanResult>('cancel_scan'),
  queryItems: callWith<T.QueryItemsInput, T.QueryItemsResult>('query_items'),
  getItem: callWith<T.ItemIdInput, T.ItemDetail>('get_item'),
  getLibraryStats: call<T.LibraryStats>('get_library_stats'),
  assignTags: callWith<T.AssignTagsInput, T.TagAssignmentResult>('assign_tags'),
  removeTags: callWith<T.RemoveTagsInput, T.TagAssignmentResult>('remove_tags'),
  setItemsFavorite: callWith<T.SetFavoriteInput, null>('set_items_favorite'),
  removeItemsFromLibrary: callWith<T.RemoveItemsInput, T.RemoveItemsResult>('remove_items_from_library'),
  openItem: callWith<T.ItemIdInput, null>('open_item'),
  revealItem: callWith<T.ItemIdInput, null>('reveal_item'),
  copyPathPayload: callWith<T.ItemIdInput, T.CopyPathPayload>('copy_path_payload'),
  refreshItems: callWith<T.ItemIdsInput, T.ItemDetail[]>('refresh_items'),
  relinkItem: callWith<T.RelinkItemInput, T.RelinkItemResult>('relink_item'),
  getItemVisuals: callWith<T.ItemVisualsInput, T.ItemVisualInfo[]>('get_item_visuals'),
  previewOrganization: callWith<T.PreviewOrganizationInput, T.OrganizationPlan>('preview_organization'),
  executeOrganization: callWith<T.ExecuteOrganizationInput, T.ExecuteOrganizationResult>(
    'execute_organization',
  ),
  listWatchRoots: call<T.WatchRoot[]>('list_watch_roots'),
  addWatchRoot: callWith<T.AddWatchRootInput, T.WatchRoot>('add_watch_root'),
  removeWatchRoot: callWith<T.RemoveWatchRootInput, null>('remove_watch_root'),
  rescanRoots: callWith<T.RescanRootsInput, T.ScanStarted>('rescan_roots'),
  createBackup: callWith<T.CreateBackupInput, T.BackupInfo>('create_backup'),
  restoreBackup: callWith<T.RestoreBackupInput, T.RestoreBackupResult>('restore_backup'),
  recoverLibrary: call<T.RecoverLibraryResult>('recover_library'),
  getIndexerStatus: call<T.IndexerStatus>('get_indexer_status'),
  rebuildIndex: call<T.ScanStarted>('rebuild_index'),
  openDataDirectory: call<null>('open_data_directory'),
  openRepository: call<null>('open_repository'),
  // Polled while a restore, or the open of initialize_app, runs: it answers meanwhile.
  getLibraryWorkProgress: call<T.LibraryWorkProgress>('get_library_work_progress'),
});

export type IpcClient = typeof ipcClient;
