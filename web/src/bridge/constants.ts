import type { QuerySort } from './types';

export { tagIconNames } from './types';

export const appMetadata = Object.freeze({
  name: 'Korvane',
  productName: 'Korvane',
  version: '0.1.0',
  identifier: 'dev.korvane.desktop',
  author: 'Korvane contributors',
  license: 'MIT',
  description: Object.freeze({
    fr: 'Application desktop locale de classement de fichiers par tags.',
    en: 'Local desktop application for organizing files with tags.',
  }),
  tagline: Object.freeze({
    fr: 'Classe tes fichiers par contexte, sans les déplacer.',
    en: 'Organize your files by context, without moving them.',
  }),
  // The back end opens the same repository address (open_repository).
  urls: Object.freeze({
    repository: 'https://github.com/korvane/korvane',
    issues: 'https://github.com/korvane/korvane/issues',
    homepage: 'https://github.com/korvane/korvane',
  }),
});

export const SEARCH_DEBOUNCE_MS = 150;
export const ITEM_PAGE_SIZE = 100;
/** The largest page query_items answers. */
export const ITEM_PAGE_MAX = 200;

export const defaultSort: Readonly<QuerySort> = Object.freeze({ field: 'name', direction: 'asc' });

/** Tag and folder colours, two rows of seven in the swatch grid. */
export const colorPalette: readonly string[] = Object.freeze([
  '#6b7280',
  '#64748b',
  '#78716c',
  '#b45309',
  '#a16207',
  '#4d7c0f',
  '#047857',
  '#0f766e',
  '#0369a1',
  '#1d4ed8',
  '#6d28d9',
  '#a21caf',
  '#be185d',
  '#b91c1c',
]);

export const appEventNames = Object.freeze({
  scanProgress: 'korvane://scan-progress',
  scanCompleted: 'korvane://scan-completed',
  watcherStatusChanged: 'korvane://watcher-status-changed',
  externalChangesDetected: 'korvane://external-changes-detected',
  backgroundError: 'korvane://background-error',
} as const);

export type AppEventKey = keyof typeof appEventNames;
