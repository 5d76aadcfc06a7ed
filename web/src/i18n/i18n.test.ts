import { afterEach, describe, expect, test } from 'vitest';
import { createStore } from 'zustand/vanilla';
import type { Language, ThemePreference } from '../bridge';
import { renderHook, settle } from './renderHook.testing';
import {
  connectSettingsSource,
  dictionaries,
  disconnectSettingsSource,
  en,
  fr,
  itemCountKey,
  translate,
  useI18n,
  type LookSettings,
  type TranslationKey,
} from '.';

const placeholderNames = (text: string) => [...text.matchAll(/\{\{([A-Za-z0-9_]+)\}\}/g)].map((m) => m[1]).sort();

describe('dictionaries', () => {
  test('carry the same 317 keys in the same order, grouped by area', () => {
    const frKeys = Object.keys(fr);
    expect(frKeys).toHaveLength(317);
    expect(Object.keys(en)).toEqual(frKeys);

    const areaCounts = new Map<string, number>();
    for (const key of frKeys) {
      const area = key.split('.')[0] ?? '';
      areaCounts.set(area, (areaCounts.get(area) ?? 0) + 1);
    }
    expect(Object.fromEntries(areaCounts)).toEqual({
      app: 30, auth: 14, common: 16, titlebar: 5, welcome: 5, library: 24, organize: 13,
      sidebar: 14, smart: 5, folder: 23, item: 17, tag: 16, scan: 14, work: 12, settings: 35, error: 5,
      color: 14, icon: 55,
    });
    // Areas are contiguous: each one starts once.
    const areaStarts = frKeys.filter((key, i) => i === 0 || key.split('.')[0] !== frKeys[i - 1]?.split('.')[0]);
    expect(areaStarts).toHaveLength(areaCounts.size);
  });

  test('keys are an area, a camelCase name and at most one variant', () => {
    for (const key of Object.keys(fr)) expect(key).toMatch(/^[a-z]+\.[a-z][A-Za-z0-9]*(\.[a-z][A-Za-z0-9]*)?$/);
  });

  test('both languages name the same placeholders for every key', () => {
    for (const key of Object.keys(fr) as TranslationKey[]) {
      expect({ key, names: placeholderNames(en[key]) }).toEqual({ key, names: placeholderNames(fr[key]) });
    }
  });

  test('texts are typographic and every brace pair is a well-formed placeholder', () => {
    for (const [language, dictionary] of Object.entries(dictionaries)) {
      for (const [key, text] of Object.entries(dictionary)) {
        const where = `${language} ${key}`;
        expect(text, where).not.toBe('');
        expect(text, where).not.toMatch(/'|\.\.\.|->/);
        expect(text.replace(/\{\{[A-Za-z0-9_]+\}\}/g, ''), where).not.toMatch(/[{}]/);
        expect(text, where).not.toMatch(/^\s|\s$|\s{2}/);
      }
    }
  });

  test.each<[TranslationKey, string, string]>([
    ['library.itemCount.one', '{{count}} élément', '{{count}} item'],
    ['library.itemCount.other', '{{count}} éléments', '{{count}} items'],
    ['organize.conflicts', '{{count}} conflit(s) à résoudre avant le déplacement', 'Resolve {{count}} conflict(s) before moving'],
    ['organize.preview', '{{count}} déplacement(s) prévu(s)', '{{count}} planned move(s)'],
    ['organize.skipped', '{{count}} élément(s) ignoré(s)', '{{count}} skipped item(s)'],
    ['organize.confirm', 'Déplacer {{count}} fichier(s)', 'Move {{count}} file(s)'],
    ['organize.completeDescription', '{{count}} fichier(s) déplacé(s) et relié(s) dans Korvane.', '{{count}} file(s) moved and relinked in Korvane.'],
    ['folder.createChildDescription', 'Créer un sous-dossier dans « {{name}} ».', 'Create a subfolder inside “{{name}}”.'],
    ['folder.selectionDescription', '{{count}} élément(s) sélectionné(s).', '{{count}} selected item(s).'],
    ['folder.assignedDescription', '{{count}} élément(s) déplacé(s) virtuellement.', '{{count}} item(s) moved virtually.'],
    [
      'item.removeDescription',
      '{{count}} élément(s) seront retirés des métadonnées Korvane. Aucun fichier ne sera supprimé du disque.',
      '{{count}} item(s) will be removed from Korvane metadata. No file will be deleted from disk.',
    ],
    [
      'tag.deleteImpact',
      '{{count}} association(s) seront retirées. Aucun fichier ne sera supprimé du disque.',
      '{{count}} association(s) will be removed. No file will be deleted from disk.',
    ],
    ['tag.selectionDescription', '{{count}} élément(s) sélectionné(s).', '{{count}} item(s) selected.'],
    ['tag.associationCount', '{{count}} association(s)', '{{count}} association(s)'],
    [
      'scan.summary',
      '{{added}} ajoutés, {{duplicates}} déjà présents, {{ignored}} ignorés, {{errors}} erreurs.',
      '{{added}} added, {{duplicates}} already present, {{ignored}} ignored, {{errors}} errors.',
    ],
    [
      'folder.deleteImpact',
      'Ce dossier et tous ses sous-dossiers seront retirés de Korvane. Les fichiers réels resteront intacts sur le disque.',
      'This folder and all its subfolders will be removed from Korvane. Real files will remain untouched on disk.',
    ],
    ['app.tagline', 'Classe tes fichiers par contexte, sans les déplacer.', 'Organize your files by context, without moving them.'],
    ['smart.large', 'Fichiers de plus de 1 Go', 'Files over 1 GB'],
    ['library.sort.nameAsc', 'Nom A → Z', 'Name A → Z'],
    [
      'organize.safety',
      'Korvane ne remplace jamais un fichier existant et déplace uniquement sur le même volume. Les dossiers sont classés par type et par année ; les PDF nommés comme des factures vont dans Factures.',
      'Korvane never replaces an existing file and only moves within the same volume. Folders are grouped by type and year; PDFs named like invoices go into Factures.',
    ],
    ['error.unknown', 'Une erreur inattendue s’est produite.', 'An unexpected error occurred.'],
    // The file manager of the desktop, not a program of another platform.
    ['item.reveal', 'Afficher dans le gestionnaire de fichiers', 'Show in file manager'],
    ['scan.found', '{{count}} élément(s) trouvé(s)', '{{count}} item(s) found'],
  ])('%s reads as agreed in both languages', (key, french, english) => {
    expect(fr[key]).toBe(french);
    expect(en[key]).toBe(english);
  });
});

describe('translate', () => {
  test.each<[string, Language, TranslationKey, Record<string, string | number | undefined> | undefined, string]>([
    ['fills every named placeholder', 'fr', 'scan.summary', { added: 3, duplicates: 0, ignored: 1, errors: 2 }, '3 ajoutés, 0 déjà présents, 1 ignorés, 2 erreurs.'],
    ['fills in English', 'en', 'scan.summary', { added: 3, duplicates: 0, ignored: 1, errors: 2 }, '3 added, 0 already present, 1 ignored, 2 errors.'],
    ['keeps the text as is without parameters', 'fr', 'tag.deleteImpact', undefined, fr['tag.deleteImpact']],
    ['keeps a placeholder whose parameter is missing', 'fr', 'tag.deleteImpact', {}, fr['tag.deleteImpact']],
    ['keeps a placeholder whose parameter is undefined', 'fr', 'organize.confirm', { count: undefined }, 'Déplacer {{count}} fichier(s)'],
    ['writes numbers without grouping separators', 'fr', 'library.itemCount.other', { count: 1500 }, '1500 éléments'],
    ['writes large English numbers plainly too', 'en', 'library.itemCount.other', { count: 1234567 }, '1234567 items'],
    ['writes zero and negatives as digits', 'fr', 'organize.confirm', { count: -2 }, 'Déplacer -2 fichier(s)'],
    ['writes text values as given', 'fr', 'folder.createChildDescription', { name: 'Projets 2024' }, 'Créer un sous-dossier dans « Projets 2024 ».'],
    ['ignores parameters the text does not name', 'en', 'folder.deleteImpact', { count: 4, children: 2 }, en['folder.deleteImpact']],
    ['ignores parameters of a text without placeholders', 'fr', 'common.save', { count: 1 }, 'Enregistrer'],
    ['does not expand a value that looks like a placeholder', 'fr', 'folder.createChildDescription', { name: '{{name}}' }, 'Créer un sous-dossier dans « {{name}} ».'],
    ['writes replacement patterns literally', 'en', 'folder.createChildDescription', { name: "$& $1 $$" }, 'Create a subfolder inside “$& $1 $$”.'],
  ])('%s', (_behaviour, language, key, parameters, expected) => {
    expect(translate(language, key, parameters)).toBe(expected);
  });

  test('inherited object members are not parameters', () => {
    expect(translate('fr', 'organize.confirm', Object.create({ count: 9 }) as Record<string, number>)).toBe(
      'Déplacer {{count}} fichier(s)',
    );
  });

  test('an unknown language reads French and an unknown key shows itself', () => {
    expect(translate('de' as Language, 'common.save')).toBe('Enregistrer');
    expect(translate('en', 'nowhere.key' as TranslationKey)).toBe('nowhere.key');
    expect(translate('fr', 'constructor' as TranslationKey)).toBe('constructor');
  });
});

describe('itemCountKey', () => {
  test.each<[Language, number, string, string]>([
    ['fr', 0, 'library.itemCount.one', '0 élément'],
    ['fr', 1, 'library.itemCount.one', '1 élément'],
    ['fr', 2, 'library.itemCount.other', '2 éléments'],
    ['fr', 1500, 'library.itemCount.other', '1500 éléments'],
    // CLDR gives French millions the category "many", which reads the plural form.
    ['fr', 1_000_000, 'library.itemCount.other', '1000000 éléments'],
    ['en', 0, 'library.itemCount.other', '0 items'],
    ['en', 1, 'library.itemCount.one', '1 item'],
    ['en', 2, 'library.itemCount.other', '2 items'],
    ['en', 1500, 'library.itemCount.other', '1500 items'],
  ])('%s with %d', (language, count, key, text) => {
    expect(itemCountKey(language, count)).toBe(key);
    expect(translate(language, itemCountKey(language, count), { count })).toBe(text);
  });
});

describe('useI18n', () => {
  afterEach(() => disconnectSettingsSource());

  const settingsStore = (language: Language, theme: ThemePreference = 'system') =>
    createStore<{ settings: LookSettings }>(() => ({ settings: { language, theme } }));

  test('speaks French before any settings are connected', async () => {
    const probe = await renderHook(() => useI18n(), undefined);
    expect(probe.current.language).toBe('fr');
    expect(probe.current.t('app.loading')).toBe('Préparation de ta bibliothèque…');
    await probe.unmount();
  });

  test('switching the language re-renders with the other dictionary', async () => {
    const store = settingsStore('fr');
    connectSettingsSource(store);
    const probe = await renderHook(() => useI18n(), undefined);
    expect(probe.current.t('library.itemCount.other', { count: 3 })).toBe('3 éléments');

    await settle(() => store.setState({ settings: { language: 'en', theme: 'system' } }));
    expect(probe.current.language).toBe('en');
    expect(probe.current.t('library.itemCount.other', { count: 3 })).toBe('3 items');

    await settle(() => store.setState({ settings: { language: 'fr', theme: 'system' } }));
    expect(probe.current.t('common.save')).toBe('Enregistrer');
    await probe.unmount();
  });

  test('t keeps its identity while the language stays', async () => {
    const store = settingsStore('en');
    connectSettingsSource(store);
    const probe = await renderHook(() => useI18n(), undefined);
    const first = probe.current.t;
    await settle(() => store.setState({ settings: { language: 'en', theme: 'dark' } }));
    await probe.rerender(undefined);
    expect(probe.current.t).toBe(first);
    await settle(() => store.setState({ settings: { language: 'fr', theme: 'dark' } }));
    expect(probe.current.t).not.toBe(first);
    await probe.unmount();
  });

  test('a stray stored language reads French', async () => {
    connectSettingsSource(settingsStore('de' as Language));
    const probe = await renderHook(() => useI18n(), undefined);
    expect(probe.current.language).toBe('fr');
    expect(probe.current.t('common.cancel')).toBe('Annuler');
    await probe.unmount();
  });
});
