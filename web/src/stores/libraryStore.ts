import { create } from 'zustand';
import { ITEM_PAGE_MAX, ITEM_PAGE_SIZE, defaultSort, ipcClient, normalizeError } from '../bridge';
import type {
  AppStatus,
  IndexerStatus,
  IpcClient,
  LibraryItem,
  LibraryScope,
  LibraryStats,
  NormalizedError,
  ParsedSearch,
  QueryItemsInput,
  QueryItemsResult,
  QuerySort,
  Tag,
} from '../bridge';
import { settingsStore } from './settingsStore';
import type { SettingsState } from './settingsStore';

export type LibraryPhase = 'idle' | 'initializing' | 'ready' | 'locked' | 'error';

export interface LibraryState {
  phase: LibraryPhase;
  /** The last initialisation's status, patched by later actions. */
  bootstrap: AppStatus | null;
  initializationError: NormalizedError | null;
  tags: Tag[];
  /** The pages loaded so far, in the back end's order. */
  items: LibraryItem[];
  totalItems: number;
  nextCursor: string | null;
  /** The raw search text. */
  query: string;
  scope: LibraryScope;
  sort: QuerySort;
  parsedSearch: ParsedSearch;
  /** The latest item query is under way. */
  isQuerying: boolean;
  /** The last failure of an item query, a tag list or the statistics. */
  queryError: NormalizedError | null;
  indexerStatus: IndexerStatus | null;

  /** Never rejects: a failure shows as the phase "error". */
  initialize: () => Promise<void>;
  /** Rejects with the unlock failure, leaving the store as it was. */
  unlock: (password: string) => Promise<void>;
  /** Rejects with the lock failure, leaving the store as it was. */
  lock: () => Promise<void>;
  setPasswordConfigured: (configured: boolean) => void;
  refreshTags: () => Promise<void>;
  refreshStats: () => Promise<void>;
  /** Tags, statistics and the first page at once; never rejects. */
  refreshAll: () => Promise<void>;
  setQuery: (query: string) => void;
  setScope: (scope: LibraryScope) => void;
  setSort: (sort: QuerySort) => void;
  reloadItems: () => Promise<void>;
  loadMore: () => Promise<void>;
  setIndexerStatus: (status: IndexerStatus) => void;
  clearQueryError: () => void;
  retryInitialize: () => Promise<void>;
}

export type LibraryClient = Pick<
  IpcClient,
  'initializeApp' | 'unlockApp' | 'lockApp' | 'listTags' | 'getLibraryStats' | 'queryItems'
>;

export interface LibraryStoreDeps {
  client?: LibraryClient;
  /** Receives the settings of every status; loads them when the library is refused. */
  settings?: { getState: () => Pick<SettingsState, 'hydrate'> & Partial<Pick<SettingsState, 'load'>> };
}

const emptyParsedSearch = (): ParsedSearch => ({ filters: [], diagnostics: [] });

/** The counters of a library with nothing in it. */
export const zeroStats: Readonly<LibraryStats> = Object.freeze({
  totalItems: 0,
  untaggedItems: 0,
  favoriteItems: 0,
  missingItems: 0,
  totalTags: 0,
});

export function createLibraryStore(deps: LibraryStoreDeps = {}) {
  const client = deps.client ?? ipcClient;
  const settings = deps.settings ?? settingsStore;

  // Only the answer of the item query holding the current value is applied;
  // every query started, and every lock, moves it on.
  let querySequence = 0;
  // Moved on by each initialisation and by a lock: answers of an earlier
  // initialisation, tag list or statistics read belong to a library state
  // that no longer holds and are dropped, so a lock cannot be undone by a
  // late answer.
  let session = 0;

  return create<LibraryState>()((set, get) => {
    // Items, tags and query state once the library is behind the lock.
    const lockedLibrary = () => {
      querySequence += 1;
      return { items: [], tags: [], totalItems: 0, nextCursor: null, isQuerying: false };
    };

    const loadPage = async (nextPage: boolean): Promise<void> => {
      const current = get();
      if (nextPage && (current.isQuerying || current.nextCursor === null)) return;
      const ticket = ++querySequence;
      const input: QueryItemsInput = {
        query: current.query,
        scope: current.scope,
        sort: current.sort,
        cursor: nextPage ? current.nextCursor : null,
        limit: ITEM_PAGE_SIZE,
      };
      set({ isQuerying: true, queryError: null });
      try {
        const page = await client.queryItems(input);
        if (ticket !== querySequence) return;
        set({
          items: nextPage ? appendPage(get().items, page.items) : page.items,
          totalItems: page.total,
          nextCursor: page.nextCursor,
          parsedSearch: page.parsedSearch,
          isQuerying: false,
        });
      } catch (error) {
        if (ticket !== querySequence) return;
        set({ isQuerying: false, queryError: normalizeError(error) });
      }
    };

    // The same view read again after a change: as many rows as the list
    // holds, from the start, so that the rows loaded with "Charger la suite"
    // (and the place in them) stay. The rows are replaced in one step once
    // all have arrived.
    const reloadHeld = async (): Promise<void> => {
      const current = get();
      const held = current.items.length;
      if (held <= ITEM_PAGE_SIZE) return loadPage(false);
      const ticket = ++querySequence;
      set({ isQuerying: true, queryError: null });
      try {
        let items: LibraryItem[] = [];
        let cursor: string | null = null;
        let last: QueryItemsResult;
        do {
          last = await client.queryItems({
            query: current.query,
            scope: current.scope,
            sort: current.sort,
            cursor,
            limit: Math.min(ITEM_PAGE_MAX, held - items.length),
          });
          if (ticket !== querySequence) return;
          items = appendPage(items, last.items);
          cursor = last.nextCursor;
        } while (cursor !== null && items.length < held && last.items.length > 0);
        set({
          items,
          totalItems: last.total,
          nextCursor: cursor,
          parsedSearch: last.parsedSearch,
          isQuerying: false,
        });
      } catch (error) {
        if (ticket !== querySequence) return;
        set({ isQuerying: false, queryError: normalizeError(error) });
      }
    };

    const initialize = async (): Promise<void> => {
      const ticket = ++session;
      set({ phase: 'initializing', initializationError: null });
      try {
        const status = await client.initializeApp();
        if (ticket !== session) return;
        settings.getState().hydrate(status.settings);
        if (status.isLocked) {
          set({ phase: 'locked', bootstrap: status, indexerStatus: status.indexerStatus, ...lockedLibrary() });
          return;
        }
        const tags = await client.listTags();
        if (ticket !== session) return;
        set({ phase: 'ready', bootstrap: status, tags, indexerStatus: status.indexerStatus });
      } catch (error) {
        if (ticket === session) {
          set({ phase: 'error', initializationError: normalizeError(error) });
          // The back end reads them without the library: the error screen
          // speaks the user's language.
          void settings.getState().load?.();
        }
        return;
      }
      await loadPage(false);
    };

    return {
      phase: 'idle',
      bootstrap: null,
      initializationError: null,
      tags: [],
      items: [],
      totalItems: 0,
      nextCursor: null,
      query: '',
      scope: { kind: 'all' },
      sort: defaultSort,
      parsedSearch: emptyParsedSearch(),
      isQuerying: false,
      queryError: null,
      indexerStatus: null,

      initialize,
      retryInitialize: initialize,

      unlock: async (password) => {
        await client.unlockApp({ password });
        await initialize();
      },

      lock: async () => {
        const auth = await client.lockApp();
        const bootstrap = get().bootstrap;
        const flags = { passwordConfigured: auth.passwordConfigured, isLocked: auth.isLocked };
        if (!auth.isLocked) {
          // Without a password the library stays open: queries under way still count.
          if (bootstrap) set({ bootstrap: { ...bootstrap, ...flags } });
          return;
        }
        session += 1;
        set({
          phase: 'locked',
          bootstrap: bootstrap ? { ...bootstrap, ...flags, stats: { ...zeroStats } } : null,
          parsedSearch: emptyParsedSearch(),
          queryError: null,
          ...lockedLibrary(),
        });
      },

      setPasswordConfigured: (configured) => {
        const bootstrap = get().bootstrap;
        if (bootstrap) set({ bootstrap: { ...bootstrap, passwordConfigured: configured } });
      },

      refreshTags: async () => {
        const ticket = session;
        try {
          const tags = await client.listTags();
          if (ticket === session) set({ tags, queryError: null });
        } catch (error) {
          if (ticket === session) set({ queryError: normalizeError(error) });
        }
      },

      refreshStats: async () => {
        const ticket = session;
        try {
          const stats = await client.getLibraryStats();
          if (ticket !== session) return;
          const bootstrap = get().bootstrap;
          set(bootstrap ? { bootstrap: { ...bootstrap, stats }, queryError: null } : { queryError: null });
        } catch (error) {
          if (ticket === session) set({ queryError: normalizeError(error) });
        }
      },

      refreshAll: async () => {
        const { refreshTags, refreshStats } = get();
        await Promise.allSettled([refreshTags(), refreshStats(), reloadHeld()]);
      },

      setQuery: (query) => set({ query }),
      setScope: (scope) => set({ scope }),
      setSort: (sort) => set({ sort }),

      reloadItems: () => loadPage(false),
      loadMore: () => loadPage(true),

      setIndexerStatus: (status) => set({ indexerStatus: status }),
      clearQueryError: () => set({ queryError: null }),
    };
  });
}

// Offsets shift when the library changes between two pages; an item already
// listed is not listed twice.
function appendPage(items: LibraryItem[], page: LibraryItem[]): LibraryItem[] {
  const listed = new Set(items.map((item) => item.id));
  return [...items, ...page.filter((item) => !listed.has(item.id))];
}

export type LibraryStore = ReturnType<typeof createLibraryStore>;

export const libraryStore: LibraryStore = createLibraryStore();
export const useLibraryStore = libraryStore;
