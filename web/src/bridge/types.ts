// The records that cross the bridge, as the back end writes and reads them.
// Ids and times are JSON numbers; 64-bit values beyond 2^53 do not occur in
// practice (row ids and Unix seconds).

export type ErrorCode =
  | 'appNotInitialized'
  | 'databaseUnavailable'
  | 'databaseCorrupt'
  | 'databaseBusy'
  | 'migrationFailed'
  | 'notFound'
  | 'alreadyExists'
  | 'validationFailed'
  | 'authenticationRequired'
  | 'invalidPassword'
  | 'permissionDenied'
  | 'volumeOffline'
  | 'itemMissing'
  | 'pathNotAllowed'
  | 'scanInProgress'
  | 'scanCancelled'
  | 'backupInvalid'
  | 'backupVersionMismatch'
  | 'unsupportedPlatform'
  | 'io'
  | 'unknown';

export type ErrorContextValue = string | number | boolean | null;

/** The five fields of the back end's error record, as the front end keeps them. */
export interface NormalizedError {
  code: ErrorCode;
  message: string;
  recoverable: boolean;
  internalCause: string | null;
  context: Record<string, ErrorContextValue> | null;
}

// ---- Enumerations ----

export type ItemKind = 'file' | 'folder';
export type ItemStatus = 'available' | 'missing' | 'volumeOffline' | 'permissionDenied';
export type IdentityKind = 'windows' | 'fallback';
export type VisualKind = 'thumbnail' | 'nativeIcon';
export type DatabaseIntegrity = 'ok' | 'recovered';
export type IndexerState = 'idle' | 'scanning' | 'watching' | 'paused' | 'error';
export type ScanPhase = 'discovering' | 'indexing' | 'finalizing' | 'cancelled' | 'completed';
export type ChangeKind = 'created' | 'updated' | 'renamed' | 'removed' | 'reconciled';
export type ThemePreference = 'system' | 'light' | 'dark';
export type Language = 'fr' | 'en';
export type SortField = 'name' | 'addedAt' | 'modifiedAt' | 'size';
export type SortDirection = 'asc' | 'desc';
export type SmartScope = 'recent' | 'pdf' | 'large' | 'modifiedRecent';
export type SearchFilterKind = 'text' | 'tag' | 'type' | 'path' | 'missing';

export const tagIconNames = [
  'tag', 'folder', 'briefcase', 'palette', 'code', 'book', 'camera', 'music', 'star',
  'fileText', 'image', 'video', 'headphones', 'archive', 'box', 'package', 'database',
  'cloud', 'download', 'upload', 'link', 'mail', 'calendarDays', 'bell', 'clock',
  'userRound', 'usersRound', 'home', 'building2', 'landmark', 'graduationCap', 'heart',
  'bookmark', 'flag', 'sparkles', 'zap', 'lightbulb', 'wrench', 'hammer', 'settings',
  'shieldCheck', 'lockKeyhole', 'keyRound', 'globe2', 'mapPin', 'plane', 'car', 'rocket',
  'leaf', 'coffee', 'gift', 'gamepad2', 'shoppingCart', 'circleDollarSign',
  'chartNoAxesColumnIncreasing',
] as const;
export type TagIconName = (typeof tagIconNames)[number];

export type LibraryScope =
  | { kind: 'all' }
  | { kind: 'untagged' }
  | { kind: 'favorites' }
  | { kind: 'missing' }
  | { kind: 'tag'; tagId: number }
  | { kind: 'folder'; folderId: number }
  | { kind: 'directory'; folderId: number }
  | { kind: 'smart'; smartId: SmartScope };

export interface QuerySort {
  field: SortField;
  direction: SortDirection;
}

// ---- Library records ----

export interface WatchRoot {
  id: number;
  displayPath: string;
  recursive: boolean;
  enabled: boolean;
  createdAt: number;
}

export interface Tag {
  id: number;
  name: string;
  normalizedName: string;
  color: string;
  icon: TagIconName | null;
  itemCount: number;
  createdAt: number;
  updatedAt: number;
}

export interface TagSummary {
  id: number;
  name: string;
  color: string;
  icon: TagIconName | null;
}

export interface VirtualFolder {
  id: number;
  parentId: number | null;
  name: string;
  normalizedName: string;
  color: string;
  isPinned: boolean;
  itemCount: number;
  childCount: number;
  createdAt: number;
  updatedAt: number;
}

export interface LibraryItem {
  id: number;
  name: string;
  extension: string | null;
  itemKind: ItemKind;
  displayPath: string;
  parentPath: string;
  sizeBytes: number | null;
  modifiedAt: number | null;
  addedAt: number;
  lastSeenAt: number | null;
  status: ItemStatus;
  isFavorite: boolean;
  watchRootId: number | null;
  tags: TagSummary[];
}

export interface ItemDetail extends LibraryItem {
  identityKind: IdentityKind;
  hasStableIdentity: boolean;
}

export interface ItemVisualInfo {
  itemId: number;
  dataUrl: string;
  kind: VisualKind;
}

export interface OrganizationMove {
  itemId: number;
  itemName: string;
  sourcePath: string;
  destinationPath: string;
  relativeFolder: string;
}

export interface SearchFilter {
  id: string;
  kind: SearchFilterKind;
  value: string;
  label: string;
  negated: boolean;
}

export interface SearchDiagnostic {
  /** In UTF-16 code units, as the page counts them. */
  offset: number;
  length: number;
  message: string;
}

export interface ParsedSearch {
  filters: SearchFilter[];
  diagnostics: SearchDiagnostic[];
}

// ---- Settings and status ----

export interface IndexingSettings {
  watchChanges: boolean;
  rescanOnStartup: boolean;
  includeHiddenFiles: boolean;
  includeSystemFiles: boolean;
  followReparsePoints: boolean;
}

export interface BehaviorSettings {
  openOnDoubleClick: boolean;
  confirmBeforeRemove: boolean;
}

export interface Settings {
  theme: ThemePreference;
  language: Language;
  indexing: IndexingSettings;
  behavior: BehaviorSettings;
  updatedAt: number | null;
}

export interface DatabaseStatus {
  schemaVersion: number;
  integrity: DatabaseIntegrity;
  recoveredFromBackup: boolean;
}

export interface LibraryStats {
  totalItems: number;
  untaggedItems: number;
  favoriteItems: number;
  missingItems: number;
  totalTags: number;
}

export interface IndexerStatus {
  state: IndexerState;
  activeScanId: string | null;
  pendingChanges: number;
  lastReconciledAt: number | null;
  message: string | null;
}

// ---- Scans ----

export interface ScanCounters {
  discovered: number;
  processed: number;
  added: number;
  duplicates: number;
  ignored: number;
  errors: number;
}

export interface ScanProgress extends ScanCounters {
  scanId: string;
  phase: ScanPhase;
  currentDisplayName: string | null;
  canCancel: boolean;
}

export interface ScanIssue {
  code: ErrorCode;
  displayPath: string | null;
  message: string;
}

export interface ScanSummary extends ScanCounters {
  scanId: string;
  cancelled: boolean;
  issues: ScanIssue[];
}

// ---- Command results ----

export interface AppStatus {
  isFirstRun: boolean;
  passwordConfigured: boolean;
  isLocked: boolean;
  database: DatabaseStatus;
  settings: Settings;
  stats: LibraryStats;
  indexerStatus: IndexerStatus;
}

export interface AuthStatus {
  passwordConfigured: boolean;
  isLocked: boolean;
}

export interface BackupInfo {
  path: string;
  fileName: string;
  createdAt: number;
  sizeBytes: number;
  schemaVersion: number;
}

export interface RestoreBackupResult {
  restored: boolean;
  safetyBackupPath: string | null;
  restartRequired: boolean;
}

/** What a recovery of a damaged library brought back into its new library. */
export interface RecoverLibraryResult {
  items: number;
  tags: number;
  tagLinks: number;
  placements: number;
  folders: number;
  watchRoots: number;
  /** Rows of the damaged library that are not in the new one, each counted once. */
  lostItems: number;
  lostTags: number;
  /** Besides those dropped (droppedLinks). */
  lostTagLinks: number;
  lostPlacements: number;
  lostFolders: number;
  lostWatchRoots: number;
  /** Links read whole but dropped because their item, tag or folder was lost. */
  droppedLinks: number;
  unreadableRanges: number;
  /** The settings row was lost: the defaults, without a password. */
  settingsLost: boolean;
  /** Where the damaged library is kept, unchanged. */
  damagedPath: string;
}

export interface ScanStarted {
  scanId: string;
}

export interface CancelScanResult {
  cancellationRequested: boolean;
}

export interface QueryItemsResult {
  items: LibraryItem[];
  total: number;
  nextCursor: string | null;
  parsedSearch: ParsedSearch;
}

export interface CopyPathPayload {
  text: string;
}

export interface RelinkItemResult {
  item: ItemDetail;
  identityMatched: boolean;
}

export interface RemoveItemsResult {
  removedItems: number;
  removedAssociations: number;
}

export interface DeleteTagResult {
  deletedTagId: number;
  removedAssociations: number;
}

export interface TagAssignmentResult {
  requestedItems: number;
  changedAssociations: number;
  unchangedAssociations: number;
}

export interface FolderAssignmentResult {
  requestedItems: number;
  changedItems: number;
  unchangedItems: number;
}

export interface DeleteVirtualFolderResult {
  deletedFolders: number;
  removedAssignments: number;
}

export interface OrganizationPlan {
  destinationPath: string;
  moves: OrganizationMove[];
  skippedFolders: number;
  skippedUnavailable: number;
  conflicts: string[];
}

export interface ExecuteOrganizationResult {
  movedItems: number;
  createdFolders: number;
}

// ---- Input records (optional fields may be left out or null) ----

export interface ItemIdInput {
  itemId: number;
}

export interface ItemIdsInput {
  itemIds: number[];
}

export type ItemVisualsInput = ItemIdsInput;
export type RemoveItemsInput = ItemIdsInput;

export interface SetFavoriteInput {
  itemIds: number[];
  favorite: boolean;
}

export interface RelinkItemInput {
  itemId: number;
  newPath: string;
}

export interface QueryItemsInput {
  query: string;
  scope: LibraryScope;
  sort: QuerySort;
  cursor?: string | null;
  limit: number;
}

export interface CreateTagInput {
  name: string;
  color: string;
  icon?: TagIconName | null;
}

export interface UpdateTagInput {
  tagId: number;
  name?: string | null;
  color?: string | null;
  /** Left out: the icon stays; null: the icon is removed. */
  icon?: TagIconName | null;
}

export interface DeleteTagInput {
  tagId: number;
}

export interface AssignTagsInput {
  itemIds: number[];
  tagIds: number[];
}

export type RemoveTagsInput = AssignTagsInput;

export interface CreateVirtualFolderInput {
  name: string;
  parentId?: number | null;
  color: string;
  isPinned: boolean;
}

export interface UpdateVirtualFolderInput {
  folderId: number;
  name: string;
  color: string;
  isPinned: boolean;
}

export interface DeleteVirtualFolderInput {
  folderId: number;
}

export interface AssignItemsToVirtualFolderInput {
  itemIds: number[];
  /** Left out or null: the items leave the folder that holds them. */
  folderId?: number | null;
}

export interface AddFilesInput {
  paths: string[];
  virtualFolderId?: number | null;
}

export interface AddFolderInput {
  path: string;
  virtualFolderId?: number | null;
  recursive: boolean;
  includeHiddenFiles: boolean;
  includeSystemFiles: boolean;
  followReparsePoints: boolean;
}

export interface RescanRootsInput {
  watchRootIds?: number[] | null;
}

export interface CancelScanInput {
  scanId: string;
}

export interface AddWatchRootInput {
  path: string;
  recursive: boolean;
}

export interface RemoveWatchRootInput {
  watchRootId: number;
}

export interface PreviewOrganizationInput {
  itemIds: number[];
  destinationPath: string;
}

export type ExecuteOrganizationInput = PreviewOrganizationInput;

export interface UpdateIndexingSettingsInput {
  watchChanges?: boolean | null;
  rescanOnStartup?: boolean | null;
  includeHiddenFiles?: boolean | null;
  includeSystemFiles?: boolean | null;
  followReparsePoints?: boolean | null;
}

export interface UpdateBehaviorSettingsInput {
  openOnDoubleClick?: boolean | null;
  confirmBeforeRemove?: boolean | null;
}

export interface UpdateSettingsInput {
  theme?: ThemePreference | null;
  language?: Language | null;
  indexing?: UpdateIndexingSettingsInput | null;
  behavior?: UpdateBehaviorSettingsInput | null;
}

export interface UnlockAppInput {
  password: string;
}

export interface SetPasswordInput {
  currentPassword?: string | null;
  newPassword: string;
}

export interface RemovePasswordInput {
  currentPassword: string;
}

export interface CreateBackupInput {
  destinationPath?: string | null;
}

export interface RestoreBackupInput {
  backupPath: string;
}

// ---- Event payloads ----

export interface ScanCompletedEvent {
  summary: ScanSummary;
}

export interface WatcherStatusEvent {
  status: IndexerStatus;
}

export interface ExternalChangesEvent {
  kind: ChangeKind;
  affectedItemIds: number[];
  occurredAt: number;
}

export interface BackgroundErrorEvent {
  operation: string;
  error: NormalizedError;
  occurredAt: number;
}

/** The long work the back end may be doing on the library file. */
export type LibraryWork = 'restore' | 'repair' | 'upgrade';
export type LibraryWorkPhase = 'preparing' | 'copying' | 'rebuilding' | 'checking' | 'safetyCopy' | 'installing';

/** How far that work has come; `work` is null when none runs. */
export interface LibraryWorkProgress {
  work: LibraryWork | null;
  phase: LibraryWorkPhase;
  /** Of `total`; never goes back within one work. */
  done: number;
  total: number;
}
