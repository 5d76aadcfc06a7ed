// Every text colour of the theme against every surface it is drawn on, in
// both themes, computed from the token table as WCAG 2 defines contrast.
import { describe, expect, it } from 'vitest';
import { themeTokens, type ThemeToken } from './tokens';
import type { EffectiveTheme } from './theme';

function channels(hex: string): [number, number, number] {
  const digits = hex.replace('#', '');
  const full = digits.length === 3 ? [...digits].map((digit) => digit + digit).join('') : digits.slice(0, 6);
  return [0, 2, 4].map((at) => parseInt(full.slice(at, at + 2), 16) / 255) as [number, number, number];
}

function luminance(hex: string): number {
  const [r, g, b] = channels(hex).map((c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
  return 0.2126 * (r ?? 0) + 0.7152 * (g ?? 0) + 0.0722 * (b ?? 0);
}

function contrast(foreground: string, background: string): number {
  const [light, dark] = [luminance(foreground), luminance(background)].sort((a, b) => b - a);
  return ((light ?? 0) + 0.05) / ((dark ?? 0) + 0.05);
}

const pageSurfaces: ThemeToken[] = ['--app-base', '--app-surface', '--app-surface-elevated'];
const withSelection: ThemeToken[] = [...pageSurfaces, '--app-selection'];

// Text token → what it is drawn on. Selected rows carry the name, the path,
// the status badge and the selection bar's remove button.
const textOn: ReadonlyArray<[ThemeToken, ThemeToken[]]> = [
  ['--app-fg', withSelection],
  ['--app-fg-muted', withSelection],
  ['--app-fg-subtle', pageSurfaces],
  ['--app-danger', withSelection],
  ['--app-warning', withSelection],
  ['--app-primary-fg', ['--app-primary', '--app-primary-hover']],
  // Destructive buttons write in the page colour on the danger colour.
  ['--app-base', ['--app-danger']],
];

describe('text contrast', () => {
  const cases = (['light', 'dark'] as EffectiveTheme[]).flatMap((theme) =>
    textOn.flatMap(([text, backgrounds]) => backgrounds.map((background) => [theme, text, background] as const)),
  );
  it.each(cases)('%s: %s on %s reads at 4.5:1 or more', (theme, text, background) => {
    expect(contrast(themeTokens[text][theme], themeTokens[background][theme])).toBeGreaterThanOrEqual(4.5);
  });

  it('measures as WCAG does', () => {
    expect(contrast('#000', '#fff')).toBeCloseTo(21, 5);
    expect(contrast('#777777', '#ffffff')).toBeCloseTo(4.48, 2);
  });
});
