import { create } from 'zustand';

export const sidebarSectionIds = ['library', 'smart', 'pinned', 'folders', 'tags'] as const;
export type SidebarSectionId = (typeof sidebarSectionIds)[number];

export const dialogNames = [
  'createTag',
  'editTag',
  'assignTags',
  'createFolder',
  'editFolder',
  'assignFolder',
  'settings',
  'password',
  'organization',
  'scanProgress',
] as const;
export type DialogName = (typeof dialogNames)[number];

export type ToastTone = 'neutral' | 'success' | 'warning' | 'danger';

export interface Toast {
  id: string;
  tone: ToastTone;
  title: string;
  description: string | null;
}

export type NewToast = Omit<Toast, 'id' | 'description'> & { description?: string | null };

export interface UiState {
  sidebarCollapsed: boolean;
  compactRows: boolean;
  /** In the order the sections were collapsed. */
  collapsedSidebarSections: SidebarSectionId[];
  /** One dialog at a time: opening one replaces the other. */
  activeDialog: DialogName | null;
  toasts: Toast[];
  openDialog: (name: DialogName) => void;
  closeDialog: () => void;
  /** Appends the toast under a fresh id and returns that id. */
  pushToast: (toast: NewToast) => string;
  dismissToast: (id: string) => void;
  clearToasts: () => void;
  toggleSidebarSection: (id: SidebarSectionId) => void;
  setSidebarCollapsed: (collapsed: boolean) => void;
  toggleSidebar: () => void;
  setCompactRows: (compact: boolean) => void;
}

type PersistedUi = Pick<UiState, 'sidebarCollapsed' | 'compactRows' | 'collapsedSidebarSections'>;

export const UI_STORAGE_KEY = 'korvane-ui-v1';
const UI_STORAGE_VERSION = 0;

/** The part of the web view's local storage the store uses. */
export type UiStorage = Pick<Storage, 'getItem' | 'setItem'>;

export function createToastId(): string {
  const crypto = (globalThis as { crypto?: { randomUUID?: () => string } }).crypto;
  if (typeof crypto?.randomUUID === 'function') return crypto.randomUUID();
  return `toast-${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

// Reaching local storage can itself throw (storage disabled, opaque origin);
// the store then keeps its state in memory only.
function browserStorage(): UiStorage | null {
  try {
    return (globalThis as { localStorage?: UiStorage }).localStorage ?? null;
  } catch {
    return null;
  }
}

function isSectionId(value: unknown): value is SidebarSectionId {
  return typeof value === 'string' && (sidebarSectionIds as readonly string[]).includes(value);
}

// The stored record is outside text: a member of the wrong shape keeps its
// start value instead of reaching the components.
function readStored(storage: UiStorage | null): Partial<PersistedUi> {
  if (!storage) return {};
  let record: unknown;
  try {
    const text = storage.getItem(UI_STORAGE_KEY);
    if (text === null) return {};
    record = JSON.parse(text);
  } catch {
    return {};
  }
  if (typeof record !== 'object' || record === null) return {};
  const { state, version } = record as { state?: unknown; version?: unknown };
  if (typeof version === 'number' && version !== UI_STORAGE_VERSION) return {};
  if (typeof state !== 'object' || state === null) return {};
  const stored = state as Record<string, unknown>;
  const kept: Partial<PersistedUi> = {};
  if (typeof stored.sidebarCollapsed === 'boolean') kept.sidebarCollapsed = stored.sidebarCollapsed;
  if (typeof stored.compactRows === 'boolean') kept.compactRows = stored.compactRows;
  if (Array.isArray(stored.collapsedSidebarSections) && stored.collapsedSidebarSections.every(isSectionId)) {
    kept.collapsedSidebarSections = [...new Set(stored.collapsedSidebarSections)];
  }
  return kept;
}

function writeStored(storage: UiStorage, state: UiState): void {
  const persisted: PersistedUi = {
    sidebarCollapsed: state.sidebarCollapsed,
    compactRows: state.compactRows,
    collapsedSidebarSections: state.collapsedSidebarSections,
  };
  try {
    storage.setItem(UI_STORAGE_KEY, JSON.stringify({ state: persisted, version: UI_STORAGE_VERSION }));
  } catch {
    // A full or refused storage loses the preferences, never the change itself.
  }
}

export interface UiStoreOptions {
  /** null: memory only. Left out: the web view's local storage, when reachable. */
  storage?: UiStorage | null;
  createId?: () => string;
}

export function createUiStore(options: UiStoreOptions = {}) {
  const storage = options.storage === undefined ? browserStorage() : options.storage;
  const createId = options.createId ?? createToastId;

  const store = create<UiState>()((set, get) => ({
    sidebarCollapsed: false,
    compactRows: false,
    collapsedSidebarSections: [],
    activeDialog: null,
    toasts: [],
    ...readStored(storage),

    openDialog: (name) => set({ activeDialog: name }),
    closeDialog: () => set({ activeDialog: null }),

    pushToast: (toast) => {
      const id = createId();
      const record: Toast = { id, tone: toast.tone, title: toast.title, description: toast.description ?? null };
      set({ toasts: [...get().toasts, record] });
      return id;
    },
    dismissToast: (id) => {
      const toasts = get().toasts;
      if (toasts.some((toast) => toast.id === id)) set({ toasts: toasts.filter((toast) => toast.id !== id) });
    },
    clearToasts: () => set({ toasts: [] }),

    toggleSidebarSection: (id) => {
      const sections = get().collapsedSidebarSections;
      set({
        collapsedSidebarSections: sections.includes(id)
          ? sections.filter((section) => section !== id)
          : [...sections, id],
      });
    },
    setSidebarCollapsed: (collapsed) => set({ sidebarCollapsed: collapsed }),
    toggleSidebar: () => set({ sidebarCollapsed: !get().sidebarCollapsed }),
    setCompactRows: (compact) => set({ compactRows: compact }),
  }));

  if (storage) store.subscribe((state) => writeStored(storage, state));
  return store;
}

export type UiStore = ReturnType<typeof createUiStore>;

export const uiStore: UiStore = createUiStore();
export const useUiStore = uiStore;
