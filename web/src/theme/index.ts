// Applying the light, dark or system theme to the page.
export {
  applyTheme,
  readSystemTheme,
  resolveTheme,
  systemDarkQuery,
  watchSystemTheme,
  type EffectiveTheme,
  type MatchMedia,
  type MediaQueryLike,
  type ThemeDocument,
} from './theme';
export {
  dialogWidths,
  fixedColors,
  themeColorMeta,
  themeTokens,
  type ThemeToken,
  type TokenValues,
} from './tokens';
export { normalizeDelay, useDebouncedValue } from './useDebouncedValue';
export { browserThemeEnvironment, useThemeEffect, type ThemeEnvironment } from './useThemeEffect';
