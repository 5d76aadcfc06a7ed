import { describe, expect, it } from 'vitest';
import { UI_STORAGE_KEY, createToastId, createUiStore } from './uiStore';
import type { UiStorage } from './uiStore';

// A local storage holding at most the one key, recording every write.
function memoryStorage(initial: string | null = null) {
  let value = initial;
  const writes: string[] = [];
  const storage: UiStorage = {
    getItem: (key) => (key === UI_STORAGE_KEY ? value : null),
    setItem: (key, text) => {
      expect(key).toBe(UI_STORAGE_KEY);
      value = text;
      writes.push(text);
    },
  };
  return { storage, writes, stored: () => (value === null ? null : JSON.parse(value)) };
}

const startValues = { sidebarCollapsed: false, compactRows: false, collapsedSidebarSections: [] };

describe('stored view preferences', () => {
  const record = (state: unknown, version: unknown = 0) => JSON.stringify({ state, version });
  it.each([
    { name: 'no stored record', text: null, expected: startValues },
    { name: 'text that does not parse', text: '{"state":', expected: startValues },
    { name: 'JSON that is not an object', text: '42', expected: startValues },
    {
      name: 'a collapsed tags section',
      text: record({ sidebarCollapsed: false, compactRows: false, collapsedSidebarSections: ['tags'] }),
      expected: { ...startValues, collapsedSidebarSections: ['tags'] },
    },
    {
      name: 'a record of version 1',
      text: record({ compactRows: true, collapsedSidebarSections: ['tags'] }, 1),
      expected: startValues,
    },
    {
      name: 'a partial record',
      text: record({ compactRows: true }),
      expected: { ...startValues, compactRows: true },
    },
    {
      name: 'members of the wrong shape keep their start values',
      text: record({ sidebarCollapsed: 'yes', compactRows: true, collapsedSidebarSections: ['tags', 'nowhere'] }),
      expected: { ...startValues, compactRows: true },
    },
    {
      name: 'a repeated section is kept once',
      text: record({ collapsedSidebarSections: ['smart', 'tags', 'smart'] }),
      expected: { ...startValues, collapsedSidebarSections: ['smart', 'tags'] },
    },
  ])('$name', ({ text, expected }) => {
    const store = createUiStore({ storage: memoryStorage(text).storage });
    expect(store.getState()).toMatchObject({ ...expected, activeDialog: null, toasts: [] });
  });

  it('view state in a stored record is not restored', () => {
    const text = record({ activeDialog: 'settings', toasts: [{ id: 'x' }], compactRows: true });
    const state = createUiStore({ storage: memoryStorage(text).storage }).getState();
    expect(state).toMatchObject({ activeDialog: null, toasts: [], compactRows: true });
  });

  it('every change writes the three preferences in the stored form, dialogs and toasts included', () => {
    const { storage, writes, stored } = memoryStorage();
    const store = createUiStore({ storage, createId: () => 't1' });
    expect(writes).toEqual([]);
    store.getState().toggleSidebarSection('tags');
    expect(writes.at(-1)).toBe(
      '{"state":{"sidebarCollapsed":false,"compactRows":false,"collapsedSidebarSections":["tags"]},"version":0}',
    );
    store.getState().openDialog('settings');
    store.getState().pushToast({ tone: 'neutral', title: 'x' });
    store.getState().setCompactRows(true);
    expect(writes).toHaveLength(4);
    expect(stored()).toEqual({
      state: { sidebarCollapsed: false, compactRows: true, collapsedSidebarSections: ['tags'] },
      version: 0,
    });
  });

  it('a new store starts from what the previous one wrote', () => {
    const { storage } = memoryStorage();
    const first = createUiStore({ storage });
    first.getState().toggleSidebarSection('folders');
    first.getState().toggleSidebar();
    expect(createUiStore({ storage }).getState()).toMatchObject({
      sidebarCollapsed: true,
      collapsedSidebarSections: ['folders'],
    });
  });

  it('works in memory when the storage refuses to read or write', () => {
    const refusing: UiStorage = {
      getItem: () => {
        throw new Error('SecurityError');
      },
      setItem: () => {
        throw new Error('QuotaExceededError');
      },
    };
    for (const storage of [refusing, null]) {
      const store = createUiStore({ storage });
      store.getState().setSidebarCollapsed(true);
      expect(store.getState().sidebarCollapsed).toBe(true);
    }
  });
});

describe('view state', () => {
  it('opening a dialog while another is open replaces it', () => {
    const store = createUiStore({ storage: null });
    store.getState().openDialog('createTag');
    store.getState().openDialog('settings');
    expect(store.getState().activeDialog).toBe('settings');
    store.getState().closeDialog();
    expect(store.getState().activeDialog).toBeNull();
  });

  it('toasts are kept in the order pushed under fresh ids, and dismissed by id', () => {
    const ids = ['a', 'b', 'c'];
    const store = createUiStore({ storage: null, createId: () => ids.shift()! });
    expect(store.getState().pushToast({ tone: 'danger', title: 'Erreur', description: 'La base est occupée.' })).toBe('a');
    expect(store.getState().pushToast({ tone: 'success', title: 'Enregistrer' })).toBe('b');
    store.getState().pushToast({ tone: 'warning', title: 'Attention', description: null });
    expect(store.getState().toasts).toEqual([
      { id: 'a', tone: 'danger', title: 'Erreur', description: 'La base est occupée.' },
      { id: 'b', tone: 'success', title: 'Enregistrer', description: null },
      { id: 'c', tone: 'warning', title: 'Attention', description: null },
    ]);
    const before = store.getState().toasts;
    store.getState().dismissToast('unknown');
    expect(store.getState().toasts).toBe(before);
    store.getState().dismissToast('b');
    expect(store.getState().toasts.map((toast) => toast.id)).toEqual(['a', 'c']);
    store.getState().clearToasts();
    expect(store.getState().toasts).toEqual([]);
  });

  it('toggling sections removes a collapsed one and appends the others in order', () => {
    const store = createUiStore({ storage: null });
    const { toggleSidebarSection } = store.getState();
    toggleSidebarSection('tags');
    toggleSidebarSection('library');
    toggleSidebarSection('smart');
    toggleSidebarSection('library');
    expect(store.getState().collapsedSidebarSections).toEqual(['tags', 'smart']);
  });

  it('sidebar and row flags', () => {
    const store = createUiStore({ storage: null });
    store.getState().toggleSidebar();
    expect(store.getState().sidebarCollapsed).toBe(true);
    store.getState().setSidebarCollapsed(false);
    store.getState().setCompactRows(true);
    expect(store.getState()).toMatchObject({ sidebarCollapsed: false, compactRows: true });
  });
});

describe('toast ids', () => {
  it('are random UUIDs where the crypto interface offers them, else time and random digits', () => {
    expect(createToastId()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(createToastId()).not.toBe(createToastId());
    const crypto = Object.getOwnPropertyDescriptor(globalThis, 'crypto');
    Object.defineProperty(globalThis, 'crypto', { value: {}, configurable: true });
    try {
      expect(createToastId()).toMatch(/^toast-\d+-[0-9a-f]*$/);
    } finally {
      if (crypto) Object.defineProperty(globalThis, 'crypto', crypto);
    }
  });
});
