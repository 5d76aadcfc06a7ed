// Fixtures shared by the store tests: a back end whose answers the test hands
// out one by one, in any order, and small records.
import { KorvaneError } from '../bridge';
import type {
  AppStatus,
  LibraryItem,
  NormalizedError,
  QueryItemsInput,
  QueryItemsResult,
  RecoverLibraryResult,
  Settings,
  Tag,
  VirtualFolder,
} from '../bridge';

interface Pending<I, R> {
  input: I;
  resolve: (value: R) => void;
  reject: (error: unknown) => void;
}

/** A command whose calls wait until the test answers them. */
export interface HeldCommand<I, R> {
  (input: I): Promise<R>;
  calls: Pending<I, R>[];
  /** The inputs, in call order. */
  inputs: () => I[];
}

export function held<I = void, R = unknown>(): HeldCommand<I, R> {
  const calls: Pending<I, R>[] = [];
  const command = ((input: I) =>
    new Promise<R>((resolve, reject) => {
      calls.push({ input, resolve, reject });
    })) as HeldCommand<I, R>;
  command.calls = calls;
  command.inputs = () => calls.map((call) => call.input);
  return command;
}

/** Lets every settled promise run its continuations. */
export async function settle(): Promise<void> {
  for (let round = 0; round < 10; round += 1) await Promise.resolve();
}

export function failure(code: NormalizedError['code'], message: string): KorvaneError {
  return new KorvaneError({ code, message, recoverable: true, internalCause: null, context: null });
}

export const backendSettings: Settings = {
  theme: 'dark',
  language: 'en',
  indexing: {
    watchChanges: false,
    rescanOnStartup: false,
    includeHiddenFiles: true,
    includeSystemFiles: false,
    followReparsePoints: false,
  },
  behavior: { openOnDoubleClick: false, confirmBeforeRemove: false },
  updatedAt: 1_700_000_000,
};

export function status(overrides: Partial<AppStatus> = {}): AppStatus {
  return {
    isFirstRun: false,
    passwordConfigured: false,
    isLocked: false,
    database: { schemaVersion: 5, integrity: 'ok', recoveredFromBackup: false },
    settings: backendSettings,
    stats: { totalItems: 3, untaggedItems: 1, favoriteItems: 1, missingItems: 0, totalTags: 2 },
    indexerStatus: { state: 'watching', activeScanId: null, pendingChanges: 0, lastReconciledAt: null, message: null },
    ...overrides,
  };
}

export function item(id: number): LibraryItem {
  return {
    id,
    name: `file-${id}.txt`,
    extension: 'txt',
    itemKind: 'file',
    displayPath: `C:\\docs\\file-${id}.txt`,
    parentPath: 'C:\\docs',
    sizeBytes: 10,
    modifiedAt: 1_700_000_000,
    addedAt: 1_700_000_000,
    lastSeenAt: null,
    status: 'available',
    isFavorite: false,
    watchRootId: 1,
    tags: [],
  };
}

export function tag(id: number): Tag {
  return {
    id,
    name: `tag ${id}`,
    normalizedName: `tag ${id}`,
    color: '#0369a1',
    icon: null,
    itemCount: 0,
    createdAt: 1,
    updatedAt: 1,
  };
}

export function folder(id: number, parentId: number | null = null): VirtualFolder {
  return {
    id,
    parentId,
    name: `folder ${id}`,
    normalizedName: `folder ${id}`,
    color: '#047857',
    isPinned: false,
    itemCount: 0,
    childCount: 0,
    createdAt: 1,
    updatedAt: 1,
  };
}

export function page(ids: number[], total: number, nextCursor: string | null): QueryItemsResult {
  return {
    items: ids.map(item),
    total,
    nextCursor,
    parsedSearch: { filters: [], diagnostics: [{ offset: 0, length: 1, message: `page ${ids.join(',')}` }] },
  };
}

export type QueryCommand = HeldCommand<QueryItemsInput, QueryItemsResult>;

/** What a recovery of a damaged 12,000-file library brings back. */
export const recoveryReport: RecoverLibraryResult = Object.freeze({
  items: 10_741,
  tags: 12,
  tagLinks: 15_747,
  placements: 2_495,
  folders: 20,
  watchRoots: 2,
  lostItems: 1_259,
  lostTags: 0,
  lostTagLinks: 12,
  lostPlacements: 0,
  lostFolders: 0,
  lostWatchRoots: 0,
  droppedLinks: 3,
  unreadableRanges: 2,
  settingsLost: false,
  damagedPath: '/home/a/korvane.sqlite3.damaged-1700000000',
});
