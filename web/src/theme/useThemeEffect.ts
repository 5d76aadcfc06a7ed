import { useEffect, useLayoutEffect, useState } from 'react';
import { useLookSetting } from '../i18n/settingsSource';
import {
  applyTheme,
  readSystemTheme,
  resolveTheme,
  systemDarkQuery,
  watchSystemTheme,
  type EffectiveTheme,
  type MatchMedia,
  type ThemeDocument,
} from './theme';

/** Where the hook reads the system preference and writes the theme. */
export interface ThemeEnvironment {
  matchMedia: MatchMedia | null;
  document: ThemeDocument | null;
}

export function browserThemeEnvironment(): ThemeEnvironment {
  return {
    matchMedia: typeof globalThis.matchMedia === 'function' ? (query) => globalThis.matchMedia(query) : null,
    document: typeof document === 'undefined' ? null : document,
  };
}

/**
 * Follows the stored theme, or the system's while it is "system", and applies
 * it to the document. Called once at the top of the root; the environment is
 * taken at the first render (tests pass their own).
 */
export function useThemeEffect(environment?: ThemeEnvironment): EffectiveTheme {
  const [env] = useState(() => environment ?? browserThemeEnvironment());
  const preference = useLookSetting('theme');
  const [systemTheme, setSystemTheme] = useState<EffectiveTheme>(() =>
    readSystemTheme(env.matchMedia?.(systemDarkQuery)),
  );

  useEffect(() => {
    const query = env.matchMedia?.(systemDarkQuery);
    if (!query) return undefined;
    // The system may have switched between the first render and the mount.
    setSystemTheme(readSystemTheme(query));
    return watchSystemTheme(query, setSystemTheme);
  }, [env]);

  const effective = resolveTheme(preference, systemTheme);

  // Before paint, so a dark page never flashes light.
  useLayoutEffect(() => {
    if (env.document) applyTheme(effective, env.document);
  }, [effective, env]);

  return effective;
}
