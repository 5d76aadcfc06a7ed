import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { createStore } from 'zustand/vanilla';
import type { ThemePreference } from '../bridge';
import { connectSettingsSource, disconnectSettingsSource, type LookSettings } from '../i18n';
import {
  applyTheme,
  fixedColors,
  normalizeDelay,
  readSystemTheme,
  resolveTheme,
  themeTokens,
  useDebouncedValue,
  useThemeEffect,
  watchSystemTheme,
  type EffectiveTheme,
  type MediaQueryLike,
  type ThemeDocument,
  type ThemeEnvironment,
} from '.';
import { renderHook, settle } from '../i18n/renderHook.testing';

// Vitest blanks stylesheets it imports, so the test reads the file itself; the
// specifier is computed because the project carries no Node typings.
const fsModule = 'node:fs';
const { readFileSync } = (await import(/* @vite-ignore */ fsModule)) as {
  readFileSync(path: URL, encoding: 'utf8'): string;
};
const stylesheet = readFileSync(new URL('./theme.css', import.meta.url), 'utf8');

/** A colour-scheme query the test flips, counting its listeners. */
class SystemScheme implements MediaQueryLike {
  matches: boolean;
  readonly listeners = new Set<(event: { matches: boolean }) => void>();
  constructor(dark: boolean) {
    this.matches = dark;
  }
  addEventListener(_type: 'change', listener: (event: { matches: boolean }) => void) {
    this.listeners.add(listener);
  }
  removeEventListener(_type: 'change', listener: (event: { matches: boolean }) => void) {
    this.listeners.delete(listener);
  }
  switchTo(dark: boolean) {
    this.matches = dark;
    for (const listener of this.listeners) listener({ matches: dark });
  }
}

/** The root element and the theme-color meta element, as the theme writes them. */
function themedPage({ withMeta = true } = {}) {
  const classes = new Set<string>();
  const meta = { content: '#fdfdfd', setAttribute(name: string, value: string) { if (name === 'content') this.content = value; } };
  const root = {
    classList: {
      toggle(token: string, force?: boolean) {
        const on = force ?? !classes.has(token);
        if (on) classes.add(token);
        else classes.delete(token);
        return on;
      },
    },
    dataset: {} as Record<string, string | undefined>,
    style: { colorScheme: 'light dark' },
  };
  const document: ThemeDocument = {
    documentElement: root,
    querySelector: (selectors) => (withMeta && selectors === 'meta[name="theme-color"]' ? meta : null),
  };
  const look = () => ({
    dark: classes.has('dark'),
    dataTheme: root.dataset.theme,
    colorScheme: root.style.colorScheme,
    themeColor: meta.content,
  });
  return { document, look };
}

const darkLook = { dark: true, dataTheme: 'dark', colorScheme: 'dark', themeColor: '#0f0f10' };
const lightLook = { dark: false, dataTheme: 'light', colorScheme: 'light', themeColor: '#fdfdfd' };

describe('theme resolution', () => {
  test.each<[ThemePreference, EffectiveTheme, EffectiveTheme]>([
    ['system', 'dark', 'dark'],
    ['system', 'light', 'light'],
    ['light', 'dark', 'light'],
    ['light', 'light', 'light'],
    ['dark', 'light', 'dark'],
    ['dark', 'dark', 'dark'],
    ['sepia' as ThemePreference, 'dark', 'dark'],
  ])('preference %s with the system %s is %s', (preference, system, expected) => {
    expect(resolveTheme(preference, system)).toBe(expected);
  });

  test.each<[string, MediaQueryLike | null | undefined, EffectiveTheme]>([
    ['a matching query reads dark', new SystemScheme(true), 'dark'],
    ['a query that does not match reads light', new SystemScheme(false), 'light'],
    ['no media queries read light', null, 'light'],
  ])('%s', (_behaviour, query, expected) => {
    expect(readSystemTheme(query)).toBe(expected);
  });
});

describe('applyTheme', () => {
  test('writes the class, data attribute, colour scheme and theme colour both ways', () => {
    const page = themedPage();
    applyTheme('dark', page.document);
    expect(page.look()).toEqual(darkLook);
    applyTheme('dark', page.document);
    expect(page.look()).toEqual(darkLook);
    applyTheme('light', page.document);
    expect(page.look()).toEqual(lightLook);
  });

  test('a page without a theme-color element still gets the rest', () => {
    const page = themedPage({ withMeta: false });
    applyTheme('dark', page.document);
    expect(page.look()).toEqual({ ...darkLook, themeColor: '#fdfdfd' });
  });
});

describe('watchSystemTheme', () => {
  test('reports each change and stops when unsubscribed', () => {
    const scheme = new SystemScheme(false);
    const seen: EffectiveTheme[] = [];
    const stop = watchSystemTheme(scheme, (theme) => seen.push(theme));
    scheme.switchTo(true);
    scheme.switchTo(false);
    stop();
    scheme.switchTo(true);
    expect(seen).toEqual(['dark', 'light']);
    expect(scheme.listeners.size).toBe(0);
  });

  test('falls back to the older listener interface', () => {
    const listeners = new Set<(event: { matches: boolean }) => void>();
    const legacy: MediaQueryLike = {
      matches: false,
      addListener: (listener) => listeners.add(listener),
      removeListener: (listener) => listeners.delete(listener),
    };
    const seen: EffectiveTheme[] = [];
    const stop = watchSystemTheme(legacy, (theme) => seen.push(theme));
    for (const listener of listeners) listener({ matches: true });
    stop();
    expect(seen).toEqual(['dark']);
    expect(listeners.size).toBe(0);
  });
});

describe('stylesheet', () => {
  const block = (selector: string) => {
    const start = stylesheet.indexOf(`\n${selector} {`);
    expect(start, selector).toBeGreaterThanOrEqual(0);
    return stylesheet.slice(start, stylesheet.indexOf('\n}', start));
  };
  const declarations = (css: string) =>
    Object.fromEntries([...css.matchAll(/^\s*(--[\w-]+):\s*([^;]+);/gm)].map((m) => [m[1], m[2]]));

  test('declares every token with its light value on the root and its dark value under .dark', () => {
    const light = declarations(block(':root'));
    const dark = declarations(block('.dark'));
    for (const [name, values] of Object.entries(themeTokens)) {
      expect({ name, value: light[name] }).toEqual({ name, value: values.light });
      expect({ name, value: dark[name] }).toEqual({ name, value: values.dark });
    }
    // The dark set redefines tokens only.
    expect(Object.keys(dark).sort()).toEqual(Object.keys(themeTokens).sort());
  });

  test('declares every fixed colour once, on the root', () => {
    const light = declarations(block(':root'));
    for (const [name, value] of Object.entries(fixedColors)) expect({ name, value: light[name] }).toEqual({ name, value });
  });

  test('themed colours come from tokens, not from literals outside the token blocks', () => {
    const rest = stylesheet.replace(block(':root'), '').replace(block('.dark'), '');
    expect(rest).not.toMatch(/#[0-9a-f]{3,8}\b|oklch\(/i);
  });

  test('entry animations run only without a reduced-motion request', () => {
    const noPreference = stylesheet.slice(stylesheet.indexOf('@media (prefers-reduced-motion: no-preference)'));
    for (const name of ['dialog-enter', 'menu-enter', 'toast-enter']) {
      expect(stylesheet).toContain(`@keyframes ${name}`);
      expect(noPreference.slice(0, noPreference.indexOf('\n}'))).toContain(`animation: ${name} `);
    }
  });
});

describe('useThemeEffect', () => {
  afterEach(() => disconnectSettingsSource());

  const setup = (theme: ThemePreference, systemDark: boolean | null) => {
    const store = createStore<{ settings: LookSettings }>(() => ({ settings: { language: 'fr', theme } }));
    connectSettingsSource(store);
    const scheme = systemDark === null ? null : new SystemScheme(systemDark);
    const page = themedPage();
    const environment: ThemeEnvironment = { matchMedia: scheme ? () => scheme : null, document: page.document };
    const setTheme = (next: ThemePreference) => settle(() => store.setState({ settings: { language: 'fr', theme: next } }));
    return { scheme, page, environment, setTheme };
  };

  test('"system" follows a dark system, and turns light as soon as the system does', async () => {
    const { scheme, page, environment } = setup('system', true);
    const probe = await renderHook((env: ThemeEnvironment) => useThemeEffect(env), environment);
    expect(probe.current).toBe('dark');
    expect(page.look()).toEqual(darkLook);

    await settle(() => scheme?.switchTo(false));
    expect(probe.current).toBe('light');
    expect(page.look()).toEqual(lightLook);
    await probe.unmount();
    expect(scheme?.listeners.size).toBe(0);
  });

  test('"light" ignores a dark system; back to "system" takes the current reading', async () => {
    const { scheme, page, environment, setTheme } = setup('light', true);
    const probe = await renderHook((env: ThemeEnvironment) => useThemeEffect(env), environment);
    expect(page.look()).toEqual(lightLook);

    await settle(() => scheme?.switchTo(false));
    await settle(() => scheme?.switchTo(true));
    expect(page.look()).toEqual(lightLook);

    await setTheme('system');
    expect(probe.current).toBe('dark');
    expect(page.look()).toEqual(darkLook);

    await setTheme('dark');
    await settle(() => scheme?.switchTo(false));
    expect(page.look()).toEqual(darkLook);
    await probe.unmount();
  });

  test('without media queries "system" is light and "dark" still applies', async () => {
    const { page, environment, setTheme } = setup('system', null);
    const probe = await renderHook((env: ThemeEnvironment) => useThemeEffect(env), environment);
    expect(page.look()).toEqual(lightLook);
    await setTheme('dark');
    expect(page.look()).toEqual(darkLook);
    await probe.unmount();
  });

  test('before any settings arrive the page follows the system', async () => {
    disconnectSettingsSource();
    const scheme = new SystemScheme(true);
    const page = themedPage();
    const probe = await renderHook(useThemeEffect, { matchMedia: () => scheme, document: page.document });
    expect(page.look()).toEqual(darkLook);
    await probe.unmount();
  });
});

describe('useDebouncedValue', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  type Props<T> = { value: T; delay?: number };
  const debounced = <T,>(initial: T, delay?: number) =>
    renderHook<Props<T>, T>(({ value, delay }) => useDebouncedValue(value, delay), { value: initial, delay });

  test('three keystrokes 100 ms apart settle once, 150 ms after the last', async () => {
    const probe = await debounced('');
    for (const text of ['a', 'ab', 'abc']) {
      await probe.rerender({ value: text });
      await settle(() => vi.advanceTimersByTime(100));
    }
    expect(probe.current).toBe('');
    await settle(() => vi.advanceTimersByTime(49));
    expect(probe.current).toBe('');
    await settle(() => vi.advanceTimersByTime(1));
    expect(probe.current).toBe('abc');
    expect(new Set(probe.history)).toEqual(new Set(['', 'abc']));
    await probe.unmount();
  });

  test('starts with the first value at once', async () => {
    const probe = await debounced('first');
    expect(probe.history[0]).toBe('first');
    await probe.unmount();
  });

  test('a change of delay restarts the wait with the new delay', async () => {
    const probe = await debounced('a', 300);
    await probe.rerender({ value: 'b', delay: 300 });
    await settle(() => vi.advanceTimersByTime(200));
    await probe.rerender({ value: 'b', delay: 50 });
    await settle(() => vi.advanceTimersByTime(49));
    expect(probe.current).toBe('a');
    await settle(() => vi.advanceTimersByTime(1));
    expect(probe.current).toBe('b');
    await probe.unmount();
  });

  test('a negative delay settles on the next tick', async () => {
    const probe = await debounced('a', -20);
    await probe.rerender({ value: 'b', delay: -20 });
    await settle(() => vi.advanceTimersByTime(0));
    expect(probe.current).toBe('b');
    await probe.unmount();
  });

  test('unmounting cancels a pending timer', async () => {
    const probe = await debounced('a');
    await probe.rerender({ value: 'b' });
    await probe.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  test('a function value is kept, not called', async () => {
    const first = vi.fn(() => 'first');
    const second = vi.fn(() => 'second');
    const probe = await debounced<() => string>(first);
    await probe.rerender({ value: second });
    await settle(() => vi.advanceTimersByTime(150));
    expect(probe.current).toBe(second);
    expect(first).not.toHaveBeenCalled();
    expect(second).not.toHaveBeenCalled();
    await probe.unmount();
  });

  test.each<[number, number]>([
    [150, 150],
    [0, 0],
    [-1, 0],
    [Number.NaN, 0],
    [Number.POSITIVE_INFINITY, 2_147_483_647],
  ])('a delay of %d ms waits %d ms', (delay, expected) => {
    expect(normalizeDelay(delay)).toBe(expected);
  });
});
