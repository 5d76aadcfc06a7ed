import type { ThemePreference } from '../bridge';
import { themeColorMeta } from './tokens';

export type EffectiveTheme = 'light' | 'dark';

export const systemDarkQuery = '(prefers-color-scheme: dark)';

/** The part of a MediaQueryList the theme reads; old engines only have addListener. */
export interface MediaQueryLike {
  readonly matches: boolean;
  addEventListener?(type: 'change', listener: (event: { matches: boolean }) => void): void;
  removeEventListener?(type: 'change', listener: (event: { matches: boolean }) => void): void;
  addListener?(listener: (event: { matches: boolean }) => void): void;
  removeListener?(listener: (event: { matches: boolean }) => void): void;
}

export type MatchMedia = (query: string) => MediaQueryLike;

/** The part of the document the theme writes to; the real document fits. */
export interface ThemeDocument {
  readonly documentElement: {
    readonly classList: { toggle(token: string, force?: boolean): boolean };
    readonly dataset: Record<string, string | undefined>;
    readonly style: { colorScheme: string };
  };
  querySelector(selectors: string): { setAttribute(name: string, value: string): void } | null;
}

/** "dark" when the system asks for it; "light" otherwise, and where media queries are missing. */
export function readSystemTheme(query: MediaQueryLike | null | undefined): EffectiveTheme {
  return query?.matches ? 'dark' : 'light';
}

/** An explicit choice wins; "system" (or any unknown value) follows the system reading. */
export function resolveTheme(preference: ThemePreference, systemTheme: EffectiveTheme): EffectiveTheme {
  return preference === 'light' || preference === 'dark' ? preference : systemTheme;
}

/** Puts the effective theme on the root element and the page's theme colour. */
export function applyTheme(theme: EffectiveTheme, target: ThemeDocument): void {
  const root = target.documentElement;
  root.classList.toggle('dark', theme === 'dark');
  root.dataset.theme = theme;
  root.style.colorScheme = theme;
  target.querySelector('meta[name="theme-color"]')?.setAttribute('content', themeColorMeta[theme]);
}

/** Calls onChange with each new system reading; returns the unsubscribe. */
export function watchSystemTheme(query: MediaQueryLike, onChange: (theme: EffectiveTheme) => void): () => void {
  const listener = (event: { matches: boolean }) => onChange(event.matches ? 'dark' : 'light');
  if (query.addEventListener && query.removeEventListener) {
    query.addEventListener('change', listener);
    return () => query.removeEventListener?.('change', listener);
  }
  if (query.addListener && query.removeListener) {
    query.addListener(listener);
    return () => query.removeListener?.(listener);
  }
  return () => {};
}
