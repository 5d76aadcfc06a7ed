import { describe, expect, it } from 'vitest';
import type { Settings, UpdateSettingsInput } from '../../bridge';
import { en, fr } from '../../i18n';
import {
  aboutLine,
  behaviorToggles,
  dataActions,
  indexingToggles,
  languageChange,
  languageChoices,
  lockBoxView,
  themeChange,
  themeChoices,
  toggleChange,
  toggleValue,
} from './settingsModel';

const stored: Settings = {
  theme: 'dark',
  language: 'fr',
  indexing: {
    watchChanges: true,
    rescanOnStartup: false,
    includeHiddenFiles: false,
    includeSystemFiles: true,
    followReparsePoints: true,
  },
  behavior: { openOnDoubleClick: false, confirmBeforeRemove: true },
  updatedAt: 1_700_000_000,
};

describe('switch rows', () => {
  it.each<[string, boolean, UpdateSettingsInput]>([
    ['watchChanges', true, { indexing: { watchChanges: false } }],
    ['rescanOnStartup', false, { indexing: { rescanOnStartup: true } }],
    ['includeHiddenFiles', false, { indexing: { includeHiddenFiles: true } }],
    ['includeSystemFiles', true, { indexing: { includeSystemFiles: false } }],
    ['openOnDoubleClick', false, { behavior: { openOnDoubleClick: true } }],
    ['confirmBeforeRemove', true, { behavior: { confirmBeforeRemove: false } }],
  ])('%s shows %s and sends only its own key, inverted', (key, shown, change) => {
    const toggle = [...indexingToggles, ...behaviorToggles].find((candidate) => candidate.key === key);
    expect(toggle).toBeDefined();
    if (toggle === undefined) return;
    expect(toggleValue(stored, toggle)).toBe(shown);
    expect(toggleChange(stored, toggle)).toEqual(change);
  });

  it('offers every stored switch but the reparse-point one, in order', () => {
    expect(indexingToggles.map((toggle) => toggle.key)).toEqual([
      'watchChanges',
      'rescanOnStartup',
      'includeHiddenFiles',
      'includeSystemFiles',
    ]);
    expect(behaviorToggles.map((toggle) => toggle.key)).toEqual(['openOnDoubleClick', 'confirmBeforeRemove']);
  });
});

describe('choices', () => {
  it('lists the values in order with their labels', () => {
    expect(themeChoices.map((choice) => [choice.value, fr[choice.labelKey]])).toEqual([
      ['system', 'Système'],
      ['light', 'Clair'],
      ['dark', 'Sombre'],
    ]);
    expect(languageChoices.map((choice) => [choice.value, fr[choice.labelKey]])).toEqual([
      ['fr', 'Français'],
      ['en', 'Anglais'],
    ]);
  });

  it.each<[string, UpdateSettingsInput, UpdateSettingsInput]>([
    ['the current theme is sent again', themeChange(stored.theme), { theme: 'dark' }],
    ['another theme', themeChange('light'), { theme: 'light' }],
    ['the current language is sent again', languageChange(stored.language), { language: 'fr' }],
    ['another language', languageChange('en'), { language: 'en' }],
  ])('%s', (_name, change, expected) => {
    expect(change).toEqual(expected);
  });
});

describe('lock box', () => {
  it.each([
    [true, 'Modifier le mot de passe', 'Modifier', true],
    [false, 'Configurer un mot de passe', 'Ajouter', false],
  ] as const)('password configured %s: "%s", action "%s", lock now %s', (configured, title, action, lockNow) => {
    const view = lockBoxView(configured);
    expect([fr[view.titleKey], fr[view.actionKey], view.showLockNow]).toEqual([title, action, lockNow]);
  });
});

describe('data and about', () => {
  it('lists the data actions in order', () => {
    expect(dataActions.map(({ action, labelKey }) => [action, fr[labelKey]])).toEqual([
      ['createBackup', 'Créer une sauvegarde'],
      ['restoreBackup', 'Restaurer une sauvegarde'],
      ['openDataDirectory', 'Ouvrir le dossier de données'],
      ['rebuildIndex', 'Reconstruire l’index'],
    ]);
  });

  it.each([
    [fr['settings.localOnly'], 'MIT · Korvane contributors · Local, hors ligne et sans télémétrie.'],
    [en['settings.localOnly'], `MIT · Korvane contributors · ${en['settings.localOnly']}`],
  ])('about line with %s', (localOnly, details) => {
    const about = { productName: 'Korvane', version: '0.1.0', license: 'MIT', author: 'Korvane contributors' };
    expect(aboutLine(about, localOnly)).toEqual({ heading: 'Korvane 0.1.0', details });
  });
});
