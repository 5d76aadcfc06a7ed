import { describe, expect, it } from 'vitest';
import { translatorFor } from '../i18n';
import { libraryItem, tags } from './itemFixtures.testing';
import {
  dragStartOf,
  listContentOf,
  listFooterOf,
  listMoveOf,
  rowDescription,
  rowLabels,
  secondaryLine,
  selectFlagsOf,
  tagChipsOf,
  type ListContent,
  type ListFooter,
  type ListMove,
  type SelectFlags,
} from './rowModel';

describe('selection gestures', () => {
  const clicks: Array<[string, { ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }, SelectFlags]> = [
    ['plain click selects the row alone', { ctrlKey: false, metaKey: false, shiftKey: false }, { toggle: false, range: false }],
    ['Ctrl toggles', { ctrlKey: true, metaKey: false, shiftKey: false }, { toggle: true, range: false }],
    ['Meta toggles like Ctrl', { ctrlKey: false, metaKey: true, shiftKey: false }, { toggle: true, range: false }],
    ['Shift takes a range', { ctrlKey: false, metaKey: false, shiftKey: true }, { toggle: false, range: true }],
    ['Ctrl+Shift adds a range', { ctrlKey: true, metaKey: false, shiftKey: true }, { toggle: true, range: true }],
  ];
  it.each(clicks)('%s', (_, keys, flags) => {
    expect(selectFlagsOf(keys)).toEqual(flags);
  });
});

describe('dragStartOf', () => {
  const selected = new Set([9, 2, 5]);
  it.each([
    ['an unselected row carries itself only and becomes the selection', 7, { selectFirst: true, ids: [7] }],
    ['a selected row carries the whole selection in its order', 2, { selectFirst: false, ids: [9, 2, 5] }],
  ])('%s', (_, id, expected) => {
    expect(dragStartOf(id, selected)).toEqual(expected);
  });
});

describe('row texts', () => {
  it.each([
    [5, false, 3, 2],
    [5, true, 2, 3],
    [3, false, 3, 0],
    [2, true, 2, 0],
    [0, false, 0, 0],
  ])('%i tags, compact %s: %i chips and +%i', (count, compact, shown, hidden) => {
    const chips = tagChipsOf(tags(count), compact);
    expect([chips.shown.length, chips.hidden]).toEqual([shown, hidden]);
  });

  it.each([
    ['with a size', 1536, 'C:\\Docs · 1.5 Ko'],
    ['without a size there is no separator', null, 'C:\\Docs'],
    ['zero bytes is still a size', 0, 'C:\\Docs · 0 o'],
  ])('secondary line %s', (_, sizeBytes, expected) => {
    expect(secondaryLine(libraryItem({ sizeBytes }), 'en-US')).toBe(expected);
  });

  it('names the item in every action label, with an em dash', () => {
    expect(rowLabels(translatorFor('fr'), 'rapport.pdf')).toEqual({
      checkbox: 'rapport.pdf',
      grip: 'Glisser vers un dossier ou un tag',
      editTags: 'Modifier les tags — rapport.pdf',
      copyPath: 'Copier le chemin — rapport.pdf',
      reveal: 'Afficher dans le gestionnaire de fichiers — rapport.pdf',
      more: 'Actions — rapport.pdf',
      open: 'Ouvrir',
      favorite: 'Favoris — rapport.pdf',
    });
  });
});

describe('what a screen reader reads of a row', () => {
  const fr = translatorFor('fr');
  const en = translatorFor('en');
  const travail = { id: 1, name: 'Travail', color: '#0369a1', icon: 'briefcase' as const };
  const famille = { id: 2, name: 'Famille', color: '#be185d', icon: 'heart' as const };
  it.each<[string, Parameters<typeof libraryItem>[0], string, string]>([
    ['a picture with tags, in French figures', { extension: 'jpg', sizeBytes: 133_734, tags: [travail, famille] },
      'Fichier JPG · C:\\Docs · 130,6 Ko · Tags : Travail, Famille', 'JPG file · C:\\Docs · 130.6 Ko · Tags: Travail, Famille'],
    ['a folder without size', { itemKind: 'folder', extension: null, sizeBytes: null, tags: [] }, 'Dossier · C:\\Docs', 'Folder · C:\\Docs'],
    ['a missing favourite without extension', { extension: null, sizeBytes: 0, status: 'missing', isFavorite: true, tags: [] },
      'Fichier · C:\\Docs · 0 o · Introuvable · Favoris', 'File · C:\\Docs · 0 o · Missing · Favorites'],
  ])('%s', (_, fields, french, english) => {
    const item = libraryItem(fields);
    expect(rowDescription(fr, 'fr', item)).toBe(french);
    expect(rowDescription(en, 'en', item)).toBe(english);
    // The name stays the row's own; the description never says a row is selected.
    expect(rowDescription(fr, 'fr', item)).not.toMatch(/Sélectionn|rapport/);
  });

  it('sizes follow the interface language, not the host', () => {
    expect(secondaryLine(libraryItem({ sizeBytes: 133_734 }), 'fr')).toBe('C:\\Docs · 130,6 Ko');
    expect(secondaryLine(libraryItem({ sizeBytes: 133_734 }), 'en')).toBe('C:\\Docs · 130.6 Ko');
  });
});

describe('list keys', () => {
  const ids = [4, 9, 2, 7];
  const keys = (key: string, extra: Partial<{ ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }> = {}) => ({
    key, ctrlKey: false, metaKey: false, shiftKey: false, ...extra,
  });
  it.each<[string, ReturnType<typeof keys>, number, ListMove | null]>([
    ['Down moves to the next row, the selection following', keys('ArrowDown'), 9, { id: 2, selection: 'only' }],
    ['Up moves to the previous row', keys('ArrowUp'), 2, { id: 9, selection: 'only' }],
    ['Down on the last row stays there', keys('ArrowDown'), 7, { id: 7, selection: 'only' }],
    ['Up on the first row stays there', keys('ArrowUp'), 4, { id: 4, selection: 'only' }],
    ['Home goes to the first row', keys('Home'), 2, { id: 4, selection: 'only' }],
    ['End goes to the last loaded row', keys('End'), 9, { id: 7, selection: 'only' }],
    ['Shift+Down extends the selection', keys('ArrowDown', { shiftKey: true }), 4, { id: 9, selection: 'range' }],
    ['Ctrl+Down moves the focus only', keys('ArrowDown', { ctrlKey: true }), 4, { id: 9, selection: 'keep' }],
    ['Meta+Up moves the focus only', keys('ArrowUp', { metaKey: true }), 9, { id: 4, selection: 'keep' }],
    ['another key does nothing', keys('ArrowRight'), 9, null],
    ['a row no longer listed does nothing', keys('ArrowDown'), 5, null],
  ])('%s', (_, pressed, from, expected) => {
    expect(listMoveOf(pressed, ids, from)).toEqual(expected);
  });
});

describe('list states', () => {
  const error = { code: 'io', message: 'Lecture impossible.' };
  const contents: Array<[string, unknown, boolean, number, ListContent]> = [
    ['an error with nothing listed shows the error block', error, false, 0, 'error'],
    ['an error wins over loading when nothing is listed', error, true, 0, 'error'],
    ['an error with rows listed keeps the rows', error, false, 40, 'rows'],
    ['nothing listed and idle is the empty state', null, false, 0, 'empty'],
    ['the first page loading shows the list with its loader', null, true, 0, 'rows'],
    ['rows', null, false, 3, 'rows'],
  ];
  it.each(contents)('%s', (_, err, loading, itemCount, expected) => {
    expect(listContentOf({ error: err, loading, itemCount })).toBe(expected);
  });

  const footers: Array<[boolean, boolean, ListFooter]> = [
    [true, true, 'loading'],
    [true, false, 'loading'],
    [false, true, 'loadMore'],
    [false, false, null],
  ];
  it.each(footers)('loading %s, more %s → %s', (loading, hasMore, footer) => {
    expect(listFooterOf({ loading, hasMore })).toBe(footer);
  });
});
