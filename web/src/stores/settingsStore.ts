import { create } from 'zustand';
import { ipcClient, normalizeError } from '../bridge';
import type { IpcClient, NormalizedError, Settings, UpdateSettingsInput } from '../bridge';

/** What the interface uses until the back end has answered: French, system theme. */
export const defaultSettings: Readonly<Settings> = Object.freeze({
  theme: 'system',
  language: 'fr',
  indexing: Object.freeze({
    watchChanges: true,
    rescanOnStartup: true,
    includeHiddenFiles: false,
    includeSystemFiles: false,
    followReparsePoints: false,
  }),
  behavior: Object.freeze({ openOnDoubleClick: true, confirmBeforeRemove: true }),
  updatedAt: null,
});

export interface SettingsState {
  settings: Settings;
  /** The settings came from the back end rather than from the defaults. */
  isHydrated: boolean;
  isSaving: boolean;
  error: NormalizedError | null;
  hydrate: (settings: Settings) => void;
  /** Resolves with the stored settings; a failure is kept and rethrown. */
  update: (patch: UpdateSettingsInput) => Promise<Settings>;
  load: () => Promise<void>;
  clearError: () => void;
}

export type SettingsClient = Pick<IpcClient, 'getSettings' | 'updateSettings'>;

export function createSettingsStore(client: SettingsClient = ipcClient) {
  return create<SettingsState>()((set) => ({
    settings: defaultSettings,
    isHydrated: false,
    isSaving: false,
    error: null,

    hydrate: (settings) => set({ settings, isHydrated: true, error: null }),

    update: async (patch) => {
      set({ isSaving: true, error: null });
      try {
        const settings = await client.updateSettings(patch);
        set({ settings, isHydrated: true, isSaving: false });
        return settings;
      } catch (error) {
        set({ error: normalizeError(error), isSaving: false });
        throw error;
      }
    },

    load: async () => {
      set({ error: null });
      try {
        const settings = await client.getSettings();
        set({ settings, isHydrated: true });
      } catch (error) {
        set({ error: normalizeError(error) });
      }
    },

    clearError: () => set({ error: null }),
  }));
}

export type SettingsStore = ReturnType<typeof createSettingsStore>;

export const settingsStore: SettingsStore = createSettingsStore();
export const useSettingsStore = settingsStore;
