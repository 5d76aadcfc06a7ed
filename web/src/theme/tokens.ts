import type { EffectiveTheme } from './theme';

export interface TokenValues {
  light: string;
  dark: string;
}

/**
 * The themed custom properties, light on the root element and dark under the
 * class `dark`. theme.css writes the same values; a test keeps the two in step.
 */
export const themeTokens = {
  '--app-base': { light: '#fdfdfd', dark: '#0f0f10' },
  '--app-surface': { light: '#fafafa', dark: '#151517' },
  '--app-surface-elevated': { light: '#f4f4f5', dark: '#1f1f22' },
  '--app-line': { light: '#e4e4e7', dark: '#2a2a2e' },
  '--app-line-strong': { light: '#d4d4d8', dark: '#3f3f46' },
  '--app-fg': { light: '#18181b', dark: '#fafafa' },
  '--app-fg-muted': { light: '#6d6d76', dark: '#a1a1aa' },
  '--app-fg-subtle': { light: '#6f6f78', dark: '#85858f' },
  '--app-primary': { light: '#18181b', dark: '#f4f4f5' },
  '--app-primary-hover': { light: '#27272a', dark: '#fff' },
  '--app-primary-fg': { light: '#fff', dark: '#18181b' },
  '--app-danger': { light: '#d71f21', dark: '#f87171' },
  '--app-danger-hover': { light: '#ef4444', dark: '#ef4444' },
  '--app-warning': { light: '#b25300', dark: '#f59e0b' },
  '--app-success': { light: '#16a34a', dark: '#4ade80' },
  '--app-selection': { light: '#ebf2fe', dark: '#172554' },
  '--app-selection-line': { light: '#b6d0fb', dark: '#1d4ed8' },
  '--app-focus': { light: '#2563eb', dark: '#60a5fa' },
  '--app-overlay': { light: '#18181b6b', dark: '#00000094' },
  '--app-shadow-card': { light: '0 1px 2px #18181b0d', dark: '0 1px 2px #00000047' },
  '--app-shadow-dialog': { light: '0 18px 50px #18181b29', dark: '0 18px 50px #0000006b' },
  '--app-font-family': {
    light: '"Segoe UI", system-ui, -apple-system, BlinkMacSystemFont, sans-serif',
    dark: '"Segoe UI", system-ui, -apple-system, BlinkMacSystemFont, sans-serif',
  },
  '--app-transition-fast': { light: '.15s cubic-bezier(.4, 0, .2, 1)', dark: '.15s cubic-bezier(.4, 0, .2, 1)' },
} as const satisfies Record<`--app-${string}`, TokenValues>;

export type ThemeToken = keyof typeof themeTokens;

/** Palette colours outside the themes (OKLCH), the same in light and dark. */
export const fixedColors = {
  '--color-red-50': 'oklch(97.1% .013 17.38)',
  '--color-red-200': 'oklch(88.5% .062 18.334)',
  '--color-red-500': 'oklch(63.7% .237 25.331)',
  '--color-red-900': 'oklch(39.6% .141 25.723)',
  '--color-red-950': 'oklch(25.8% .092 26.042)',
  '--color-orange-500': 'oklch(70.5% .213 47.604)',
  '--color-amber-50': 'oklch(98.7% .022 95.277)',
  '--color-amber-200': 'oklch(92.4% .12 95.746)',
  '--color-amber-500': 'oklch(76.9% .188 70.08)',
  '--color-amber-600': 'oklch(66.6% .179 58.318)',
  '--color-amber-900': 'oklch(41.4% .112 45.904)',
  '--color-amber-950': 'oklch(27.9% .077 45.635)',
  '--color-emerald-500': 'oklch(69.6% .17 162.48)',
  '--color-emerald-600': 'oklch(59.6% .145 163.225)',
  '--color-cyan-600': 'oklch(60.9% .126 221.723)',
  '--color-sky-500': 'oklch(68.5% .169 237.323)',
  '--color-blue-500': 'oklch(62.3% .214 259.815)',
  '--color-violet-500': 'oklch(60.6% .25 292.717)',
  '--color-fuchsia-500': 'oklch(66.7% .295 322.15)',
  '--color-white': '#fff',
} as const satisfies Record<`--color-${string}`, string>;

/** The content of the page's theme-color meta element per effective theme. */
export const themeColorMeta: Readonly<Record<EffectiveTheme, string>> = Object.freeze({
  light: '#fdfdfd',
  dark: '#0f0f10',
});

/** Maximum widths of the dialogs that differ from the default 640 px. */
export const dialogWidths = Object.freeze({
  confirmation: 460,
  editTags: 500,
  tag: 520,
  folder: 520,
  password: 520,
  scan: 520,
  settings: 700,
  organization: 760,
});
