import { useCallback, useSyncExternalStore } from 'react';
import type { Language, ThemePreference } from '../bridge';

/** The part of the stored settings that language and look follow. */
export interface LookSettings {
  language: Language;
  theme: ThemePreference;
}

/**
 * What the hooks need from the settings store: a zustand store (its hook or its
 * vanilla API) fits as it is.
 */
export interface SettingsSource {
  getState(): { settings: LookSettings };
  subscribe(listener: () => void): () => void;
}

// The settings store's start values: French and the system theme until
// initialize_app hands over the stored record.
const startSettings: LookSettings = Object.freeze({ language: 'fr', theme: 'system' });

const startSource: SettingsSource = {
  getState: () => ({ settings: startSettings }),
  subscribe: () => () => {},
};

let currentSource: SettingsSource = startSource;

/**
 * Points the language and theme hooks at the settings store. Call it once, before
 * the first render: hooks already mounted keep the source they subscribed to.
 */
export function connectSettingsSource(source: SettingsSource): void {
  currentSource = source;
}

/** Back to the start values (for tests). */
export function disconnectSettingsSource(): void {
  currentSource = startSource;
}

/** One field of the look settings, re-rendering the component when it changes. */
export function useLookSetting<K extends keyof LookSettings>(field: K): LookSettings[K] {
  const source = currentSource;
  // A stable subscribe per source, or React would resubscribe on every render.
  const subscribe = useCallback((listener: () => void) => source.subscribe(listener), [source]);
  const read = () => source.getState().settings[field];
  return useSyncExternalStore(subscribe, read, read);
}
