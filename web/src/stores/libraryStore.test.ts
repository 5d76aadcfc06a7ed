import { describe, expect, it, vi } from 'vitest';
import type { AppStatus, AuthStatus, LibraryStats, QueryItemsInput, QueryItemsResult, Tag } from '../bridge';
import { createLibraryStore } from './libraryStore';
import type { LibraryClient } from './libraryStore';
import { backendSettings, failure, held, item, page, settle, status, tag } from './testSupport';

const someStats: LibraryStats = { totalItems: 9, untaggedItems: 4, favoriteItems: 2, missingItems: 1, totalTags: 3 };

function setup(overrides: Partial<LibraryClient> = {}) {
  const log: string[] = [];
  const hydrate = vi.fn();
  const logged =
    <A extends unknown[], R>(name: string, body: (...args: A) => Promise<R>) =>
    (...args: A) => {
      log.push(name);
      return body(...args);
    };
  const client: LibraryClient = {
    initializeApp: logged('initialize_app', async () => status()),
    unlockApp: logged('unlock_app', async () => ({ passwordConfigured: true, isLocked: false })),
    lockApp: logged('lock_app', async () => ({ passwordConfigured: true, isLocked: true })),
    listTags: logged('list_tags', async () => [tag(1), tag(2)]),
    getLibraryStats: logged('get_library_stats', async () => someStats),
    queryItems: logged('query_items', async () => page([1, 2], 2, null)),
  };
  for (const [name, body] of Object.entries(overrides)) {
    const command = name.replace(/[A-Z]/g, (letter) => `_${letter.toLowerCase()}`);
    (client as unknown as Record<string, unknown>)[name] = logged(command, body as () => Promise<unknown>);
  }
  const store = createLibraryStore({ client, settings: { getState: () => ({ hydrate }) } });
  return { store, log, hydrate };
}

const rejects = (code: 'databaseBusy' | 'authenticationRequired', message: string) => async (): Promise<never> => {
  throw failure(code, message);
};

// A ready library with two pages, the first loaded.
function readyWithFirstPage(overrides: Partial<LibraryClient> = {}) {
  const context = setup(overrides);
  context.store.setState({
    phase: 'ready',
    bootstrap: status(),
    tags: [tag(1)],
    items: [item(1), item(2)],
    totalItems: 4,
    nextCursor: '2',
  });
  return context;
}

describe('start-up sequence', () => {
  const cases: Array<{
    name: string;
    client: Partial<LibraryClient>;
    commands: string[];
    phase: string;
    hydrated: boolean;
    expected: Record<string, unknown>;
  }> = [
    {
      name: 'an open library becomes ready with its tags and first page',
      client: {},
      commands: ['initialize_app', 'list_tags', 'query_items'],
      phase: 'ready',
      hydrated: true,
      expected: {
        bootstrap: status(),
        tags: [tag(1), tag(2)],
        items: [item(1), item(2)],
        totalItems: 2,
        indexerStatus: status().indexerStatus,
        initializationError: null,
        queryError: null,
      },
    },
    {
      name: 'a locked library stops before reading tags or items',
      client: { initializeApp: async () => status({ isLocked: true, passwordConfigured: true }) },
      commands: ['initialize_app'],
      phase: 'locked',
      hydrated: true,
      expected: { bootstrap: status({ isLocked: true, passwordConfigured: true }), tags: [], items: [], totalItems: 0 },
    },
    {
      name: 'a failed initialize_app is the error screen, without settings',
      client: { initializeApp: rejects('databaseBusy', 'Base occupée.') },
      commands: ['initialize_app'],
      phase: 'error',
      hydrated: false,
      expected: {
        bootstrap: null,
        initializationError: {
          code: 'databaseBusy', message: 'Base occupée.', recoverable: true, internalCause: null, context: null,
        },
      },
    },
    {
      name: 'a failed tag list is the error screen, although the settings arrived',
      client: { listTags: rejects('databaseBusy', 'Tags illisibles.') },
      commands: ['initialize_app', 'list_tags'],
      phase: 'error',
      hydrated: true,
      expected: { bootstrap: null, tags: [], initializationError: expect.objectContaining({ message: 'Tags illisibles.' }) },
    },
    {
      name: 'a failed first page stays in the list, not in the phase',
      client: { queryItems: rejects('databaseBusy', 'Liste indisponible.') },
      commands: ['initialize_app', 'list_tags', 'query_items'],
      phase: 'ready',
      hydrated: true,
      expected: {
        initializationError: null,
        isQuerying: false,
        queryError: expect.objectContaining({ code: 'databaseBusy', message: 'Liste indisponible.' }),
      },
    },
  ];

  it.each(cases)('$name', async ({ client, commands, phase, hydrated, expected }) => {
    const { store, log, hydrate } = setup(client);
    await store.getState().initialize();
    expect(log).toEqual(commands);
    expect(store.getState().phase).toBe(phase);
    expect(store.getState()).toMatchObject(expected);
    if (hydrated) expect(hydrate).toHaveBeenCalledWith(backendSettings);
    else expect(hydrate).not.toHaveBeenCalled();
  });

  it('reports "initializing" at once and clears an earlier failure', async () => {
    const initializeApp = held<void, AppStatus>();
    const { store } = setup({ initializeApp });
    store.setState({ phase: 'error', initializationError: failure('io', 'x').details });
    const running = store.getState().retryInitialize();
    expect(store.getState()).toMatchObject({ phase: 'initializing', initializationError: null });
    initializeApp.calls[0]!.resolve(status());
    await running;
    expect(store.getState().phase).toBe('ready');
  });

  it('keeps the items on screen until the new first page arrives, and keeps query, scope and sort', async () => {
    const queryItems = held<QueryItemsInput, QueryItemsResult>();
    const { store } = readyWithFirstPage({ queryItems });
    store.setState({ query: 'rapport', scope: { kind: 'favorites' }, sort: { field: 'size', direction: 'desc' } });
    const running = store.getState().initialize();
    await settle();
    expect(store.getState()).toMatchObject({ phase: 'ready', items: [item(1), item(2)], isQuerying: true });
    expect(queryItems.inputs()).toEqual([
      { query: 'rapport', scope: { kind: 'favorites' }, sort: { field: 'size', direction: 'desc' }, cursor: null, limit: 100 },
    ]);
    queryItems.calls[0]!.resolve(page([7], 1, null));
    await running;
    expect(store.getState().items).toEqual([item(7)]);
  });

  it('drops the answers of an initialisation overtaken by a newer one', async () => {
    const initializeApp = held<void, AppStatus>();
    const { store } = setup({ initializeApp });
    const first = store.getState().initialize();
    const second = store.getState().initialize();
    initializeApp.calls[1]!.resolve(status({ isLocked: true, passwordConfigured: true }));
    await second;
    initializeApp.calls[0]!.resolve(status());
    await first;
    expect(store.getState()).toMatchObject({ phase: 'locked', bootstrap: { isLocked: true } });
  });

  it('a lock during start-up is not undone by the start-up answers', async () => {
    const listTags = held<void, Tag[]>();
    const { store, log } = setup({ listTags });
    const running = store.getState().initialize();
    await settle();
    await store.getState().lock();
    listTags.calls[0]!.resolve([tag(5)]);
    await running;
    expect(store.getState()).toMatchObject({ phase: 'locked', tags: [], items: [] });
    expect(log).not.toContain('query_items');
  });

  it('reaching the lock screen drops a query under way', async () => {
    const queryItems = held<QueryItemsInput, QueryItemsResult>();
    const { store } = readyWithFirstPage({
      queryItems,
      initializeApp: async () => status({ isLocked: true, passwordConfigured: true }),
    });
    const reload = store.getState().reloadItems();
    await store.getState().initialize();
    queryItems.calls[0]!.resolve(page([1, 2, 3], 3, null));
    await reload;
    expect(store.getState()).toMatchObject({ phase: 'locked', items: [], isQuerying: false });
  });
});

describe('unlock', () => {
  it('unlocks with the password, then runs a fresh start-up', async () => {
    const unlockApp = vi.fn(async () => ({ passwordConfigured: true, isLocked: false }));
    const { store, log } = setup({ unlockApp });
    store.setState({ phase: 'locked' });
    await store.getState().unlock('s3cret');
    expect(unlockApp).toHaveBeenCalledWith({ password: 's3cret' });
    expect(log).toEqual(['unlock_app', 'initialize_app', 'list_tags', 'query_items']);
    expect(store.getState().phase).toBe('ready');
  });

  it('rethrows a refused password and changes nothing', async () => {
    const refusal = failure('authenticationRequired', 'Mot de passe incorrect.');
    const { store, log } = setup({
      unlockApp: async () => {
        throw refusal;
      },
    });
    store.setState({ phase: 'locked', bootstrap: status({ isLocked: true }) });
    const before = store.getState();
    await expect(store.getState().unlock('wrong')).rejects.toBe(refusal);
    expect(store.getState()).toBe(before);
    expect(log).toEqual(['unlock_app']);
  });
});

describe('lock', () => {
  it('empties the library behind the lock and zeroes the statistics', async () => {
    const { store } = readyWithFirstPage();
    store.setState({ parsedSearch: page([1], 1, null).parsedSearch, queryError: failure('io', 'x').details });
    await store.getState().lock();
    expect(store.getState()).toMatchObject({
      phase: 'locked',
      bootstrap: {
        ...status(),
        passwordConfigured: true,
        isLocked: true,
        stats: { totalItems: 0, untaggedItems: 0, favoriteItems: 0, missingItems: 0, totalTags: 0 },
      },
      items: [],
      tags: [],
      totalItems: 0,
      nextCursor: null,
      parsedSearch: { filters: [], diagnostics: [] },
      queryError: null,
      isQuerying: false,
    });
  });

  it('drops a query under way, so the list stays empty', async () => {
    const queryItems = held<QueryItemsInput, QueryItemsResult>();
    const { store } = readyWithFirstPage({ queryItems });
    const reload = store.getState().reloadItems();
    await store.getState().lock();
    queryItems.calls[0]!.resolve(page([1, 2, 3], 3, null));
    await reload;
    expect(store.getState()).toMatchObject({ items: [], totalItems: 0, isQuerying: false });
  });

  it('drops tag and statistics answers that arrive after the lock', async () => {
    const listTags = held<void, Tag[]>();
    const getLibraryStats = held<void, LibraryStats>();
    const { store } = readyWithFirstPage({ listTags, getLibraryStats });
    const tags = store.getState().refreshTags();
    const stats = store.getState().refreshStats();
    await store.getState().lock();
    listTags.calls[0]!.resolve([tag(9)]);
    getLibraryStats.calls[0]!.resolve(someStats);
    await Promise.all([tags, stats]);
    expect(store.getState().tags).toEqual([]);
    expect(store.getState().bootstrap?.stats.totalItems).toBe(0);
  });

  it('without a password only the flags change and a query under way still lands', async () => {
    const queryItems = held<QueryItemsInput, QueryItemsResult>();
    const { store } = readyWithFirstPage({
      queryItems,
      lockApp: async () => ({ passwordConfigured: false, isLocked: false }),
    });
    store.setState({ bootstrap: status({ passwordConfigured: true }) });
    const reload = store.getState().reloadItems();
    await store.getState().lock();
    expect(store.getState()).toMatchObject({ phase: 'ready', bootstrap: { passwordConfigured: false, isLocked: false } });
    expect(store.getState().bootstrap?.stats).toEqual(status().stats);
    queryItems.calls[0]!.resolve(page([5], 1, null));
    await reload;
    expect(store.getState()).toMatchObject({ items: [item(5)], isQuerying: false });
  });

  it('rethrows a refused lock and changes nothing', async () => {
    const refusal = failure('databaseBusy', 'Attends la fin du scan avant de verrouiller Korvane.');
    const { store } = readyWithFirstPage({
      lockApp: async (): Promise<AuthStatus> => {
        throw refusal;
      },
    });
    const before = store.getState();
    await expect(store.getState().lock()).rejects.toBe(refusal);
    expect(store.getState()).toBe(before);
  });
});

describe('item pages', () => {
  it('a first page sends the store’s query, scope and sort with no cursor and replaces the list', async () => {
    const queryItems = vi.fn(async () => page([3], 1, null));
    const { store } = readyWithFirstPage({ queryItems });
    store.getState().setQuery('tag:travail');
    store.getState().setScope({ kind: 'tag', tagId: 4 });
    store.getState().setSort({ field: 'modifiedAt', direction: 'desc' });
    expect(queryItems).not.toHaveBeenCalled();
    await store.getState().reloadItems();
    expect(queryItems).toHaveBeenCalledWith({
      query: 'tag:travail',
      scope: { kind: 'tag', tagId: 4 },
      sort: { field: 'modifiedAt', direction: 'desc' },
      cursor: null,
      limit: 100,
    });
    expect(store.getState()).toMatchObject({
      items: [item(3)],
      totalItems: 1,
      nextCursor: null,
      parsedSearch: page([3], 1, null).parsedSearch,
      isQuerying: false,
    });
  });

  it('a next page sends the cursor and the current search text, and appends', async () => {
    const queryItems = vi.fn(async () => page([3, 4], 4, null));
    const { store } = readyWithFirstPage({ queryItems });
    store.getState().setQuery('not yet debounced');
    await store.getState().loadMore();
    expect(queryItems).toHaveBeenCalledWith(expect.objectContaining({ query: 'not yet debounced', cursor: '2', limit: 100 }));
    expect(store.getState()).toMatchObject({ items: [1, 2, 3, 4].map(item), totalItems: 4, nextCursor: null });
  });

  it('a next page does not list again an item that shifted across the page boundary', async () => {
    const { store } = readyWithFirstPage({ queryItems: async () => page([2, 3], 5, '4') });
    await store.getState().loadMore();
    expect(store.getState().items.map((listed) => listed.id)).toEqual([1, 2, 3]);
    expect(store.getState().nextCursor).toBe('4');
  });

  it.each([
    { name: 'a query is under way', state: { isQuerying: true } },
    { name: 'there is no next page', state: { nextCursor: null } },
  ])('loadMore does nothing when $name', async ({ state }) => {
    const queryItems = vi.fn(async () => page([3], 3, null));
    const { store } = readyWithFirstPage({ queryItems });
    store.setState(state);
    const before = store.getState();
    await store.getState().loadMore();
    expect(queryItems).not.toHaveBeenCalled();
    expect(store.getState()).toBe(before);
  });

  it('loadMore while a first page is loading does nothing', async () => {
    const queryItems = held<QueryItemsInput, QueryItemsResult>();
    const { store } = readyWithFirstPage({ queryItems });
    void store.getState().reloadItems();
    await store.getState().loadMore();
    expect(queryItems.calls).toHaveLength(1);
  });

  it('a query under way keeps the list and clears the last error until its answer', async () => {
    const queryItems = held<QueryItemsInput, QueryItemsResult>();
    const { store } = readyWithFirstPage({ queryItems });
    store.setState({ queryError: failure('io', 'old').details });
    void store.getState().reloadItems();
    expect(store.getState()).toMatchObject({ isQuerying: true, queryError: null, items: [item(1), item(2)] });
  });

  it('a failed query keeps items, total and cursor, with the normalised error', async () => {
    const { store } = readyWithFirstPage({
      queryItems: async () => {
        throw { code: 'databaseBusy', message: 'La base est occupée.', context: { field: 'cursor', nested: {} } };
      },
    });
    await store.getState().loadMore();
    expect(store.getState()).toMatchObject({
      items: [item(1), item(2)],
      totalItems: 4,
      nextCursor: '2',
      isQuerying: false,
      queryError: {
        code: 'databaseBusy',
        message: 'La base est occupée.',
        recoverable: true,
        internalCause: null,
        context: { field: 'cursor' },
      },
    });
  });

  // Typing quickly: three queries, answered in every order; answer k carries item 10 + k.
  const orders = [
    [0, 1, 2],
    [2, 1, 0],
    [1, 2, 0],
    [2, 0, 1],
  ];
  it.each(orders)('only the last query started is applied (answers in order %j)', async (...order) => {
    const queryItems = held<QueryItemsInput, QueryItemsResult>();
    const { store } = readyWithFirstPage({ queryItems });
    const runs = ['r', 'ra', 'rap'].map((text) => {
      store.getState().setQuery(text);
      return store.getState().reloadItems();
    });
    let lastAnswered = false;
    for (const index of order) {
      const call = queryItems.calls[index]!;
      expect(call.input.query).toBe(['r', 'ra', 'rap'][index]);
      if (index === 0) call.reject(failure('databaseBusy', 'stale failure'));
      else call.resolve(page([10 + index], 1, null));
      lastAnswered ||= index === 2;
      await settle();
      // The newest query owns the flag: earlier answers leave it on.
      expect(store.getState().isQuerying).toBe(!lastAnswered);
      expect(store.getState().items).toEqual(lastAnswered ? [item(12)] : [item(1), item(2)]);
    }
    await Promise.all(runs);
    expect(store.getState()).toMatchObject({ items: [item(12)], queryError: null, isQuerying: false });
  });
});

describe('refreshes', () => {
  it('tags and statistics replace their values and clear the list error', async () => {
    const { store } = readyWithFirstPage();
    store.setState({ queryError: failure('io', 'x').details });
    await store.getState().refreshTags();
    expect(store.getState()).toMatchObject({ tags: [tag(1), tag(2)], queryError: null });
    store.setState({ queryError: failure('io', 'x').details });
    await store.getState().refreshStats();
    expect(store.getState()).toMatchObject({ bootstrap: { ...status(), stats: someStats }, queryError: null });
  });

  it('statistics without a bootstrap leave it absent', async () => {
    const { store } = setup();
    await store.getState().refreshStats();
    expect(store.getState().bootstrap).toBeNull();
  });

  it.each([
    { name: 'tags', action: 'refreshTags', client: { listTags: rejects('databaseBusy', 'tags en panne') } },
    { name: 'statistics', action: 'refreshStats', client: { getLibraryStats: rejects('databaseBusy', 'stats en panne') } },
  ] as const)('a failed $name read lands in the list error and keeps the values', async ({ action, client }) => {
    const { store } = readyWithFirstPage(client);
    await store.getState()[action]();
    expect(store.getState()).toMatchObject({
      tags: [tag(1)],
      bootstrap: status(),
      queryError: expect.objectContaining({ code: 'databaseBusy' }),
    });
  });

  it('overlapping tag reads: the later answer to arrive wins', async () => {
    const listTags = held<void, Tag[]>();
    const { store } = readyWithFirstPage({ listTags });
    const first = store.getState().refreshTags();
    const second = store.getState().refreshTags();
    listTags.calls[1]!.resolve([tag(2)]);
    listTags.calls[0]!.resolve([tag(1), tag(3)]);
    await Promise.all([first, second]);
    expect(store.getState().tags).toEqual([tag(1), tag(3)]);
  });

  it.each([
    { name: 'rows loaded past the first page are read again, as many as held', held: 250, limits: [200, 50] },
    { name: 'a first page alone is read again as a first page', held: 2, limits: [100] },
  ])('after an outside change: $name', async ({ held: heldRows, limits }) => {
    // The library after the change: one item added before all the others.
    const listed = [0, ...Array.from({ length: 449 }, (_, k) => k + 1)];
    const queryItems = vi.fn(async (input: QueryItemsInput) => {
      const start = Number(input.cursor ?? '0');
      const end = Math.min(listed.length, start + input.limit);
      return page(listed.slice(start, end), listed.length, end < listed.length ? String(end) : null);
    });
    const { store } = readyWithFirstPage({ queryItems });
    const before = Array.from({ length: heldRows }, (_, k) => k + 1);
    store.setState({ items: before.map(item), totalItems: 449, nextCursor: String(heldRows) });
    await store.getState().refreshAll();
    expect(queryItems.mock.calls.map(([input]) => input.limit)).toEqual(limits);
    const rows = Math.max(heldRows, 100);
    expect(store.getState()).toMatchObject({
      items: listed.slice(0, rows).map(item),
      totalItems: 450,
      nextCursor: String(rows),
      isQuerying: false,
    });
  });

  it('an outside change read again while the view changes leaves the newer answer', async () => {
    const queryItems = held<QueryItemsInput, QueryItemsResult>();
    const { store } = readyWithFirstPage({ queryItems });
    store.setState({ items: Array.from({ length: 300 }, (_, k) => item(k + 1)), nextCursor: '300' });
    const refreshing = store.getState().refreshAll();
    await settle();
    store.getState().setQuery('autre');
    const reloading = store.getState().reloadItems();
    queryItems.calls[1]!.resolve(page([7], 1, null));
    queryItems.calls[0]!.resolve(page([1, 2], 450, '200'));
    await Promise.all([refreshing, reloading]);
    expect(queryItems.calls).toHaveLength(2);
    expect(store.getState()).toMatchObject({ items: [item(7)], totalItems: 1, nextCursor: null });
  });

  it('refreshAll runs the three reads at once and never fails', async () => {
    const listTags = held<void, Tag[]>();
    const getLibraryStats = held<void, LibraryStats>();
    const queryItems = held<QueryItemsInput, QueryItemsResult>();
    const { store } = readyWithFirstPage({ listTags, getLibraryStats, queryItems });
    let ended = false;
    const running = store
      .getState()
      .refreshAll()
      .then(() => {
        ended = true;
      });
    expect([listTags.calls.length, getLibraryStats.calls.length, queryItems.calls.length]).toEqual([1, 1, 1]);
    expect(queryItems.calls[0]!.input.cursor).toBeNull();
    listTags.calls[0]!.reject(failure('io', 'a'));
    getLibraryStats.calls[0]!.reject(failure('io', 'b'));
    await settle();
    expect(ended).toBe(false);
    queryItems.calls[0]!.reject(failure('io', 'c'));
    await running;
    expect(ended).toBe(true);
    expect(store.getState().queryError).not.toBeNull();
  });
});

describe('plain setters', () => {
  it('patch the bootstrap flags only when there is one, and keep other fields', () => {
    const { store } = setup();
    store.getState().setPasswordConfigured(true);
    expect(store.getState().bootstrap).toBeNull();
    store.setState({ bootstrap: status() });
    store.getState().setPasswordConfigured(true);
    expect(store.getState().bootstrap).toEqual({ ...status(), passwordConfigured: true });
  });

  it('indexer status and list error', () => {
    const { store } = setup();
    const scanning = { state: 'scanning', activeScanId: 'a', pendingChanges: 2, lastReconciledAt: 5, message: null } as const;
    store.getState().setIndexerStatus(scanning);
    store.setState({ queryError: failure('io', 'x').details });
    store.getState().clearQueryError();
    expect(store.getState()).toMatchObject({ indexerStatus: scanning, queryError: null });
  });

  it('start values', () => {
    const { store } = setup();
    expect(store.getState()).toMatchObject({
      phase: 'idle',
      bootstrap: null,
      initializationError: null,
      tags: [],
      items: [],
      totalItems: 0,
      nextCursor: null,
      query: '',
      scope: { kind: 'all' },
      sort: { field: 'name', direction: 'asc' },
      parsedSearch: { filters: [], diagnostics: [] },
      isQuerying: false,
      queryError: null,
      indexerStatus: null,
    });
  });
});
