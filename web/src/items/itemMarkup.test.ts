import { createElement, type ReactElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import type { ItemVisualInfo, LibraryItem, NormalizedError } from '../bridge';
import { libraryItem, tags } from './itemFixtures.testing';
import { ignoredGestures } from './gestureFixtures.testing';
import { ItemGesturesContext } from './itemGestures';
import { ItemList, rowBlocks, type ItemListProps } from './ItemList';
import { ItemRow, type ItemRowProps } from './ItemRow';
import { ItemThumbnail } from './ItemThumbnail';
import { RowIconSprite } from './RowIcons';

const withGestures = (element: ReactElement) =>
  renderToStaticMarkup(createElement(ItemGesturesContext, { value: ignoredGestures }, element));

const row = (item: LibraryItem, extra: Partial<ItemRowProps> = {}) =>
  withGestures(
    createElement(ItemRow, {
      item,
      selected: false,
      currentSelection: () => new Set<number>(),
      openOnDoubleClick: true,
      ...extra,
    }),
  );

const list = (extra: Partial<ItemListProps>) =>
  withGestures(
    createElement(ItemList, {
      items: [],
      error: null,
      loading: false,
      hasMore: false,
      selectedIds: new Set<number>(),
      openOnDoubleClick: true,
      ...extra,
    }),
  );

/** The opening tag of the first element carrying the attribute text. */
const tagWith = (html: string, needle: string): string => {
  const at = html.indexOf(needle);
  if (at < 0) return '';
  return html.slice(html.lastIndexOf('<', at), html.indexOf('>', at) + 1);
};

const count = (html: string, needle: string) => html.split(needle).length - 1;

describe('ItemRow markup', () => {
  it('is a draggable grid row named by the item alone, its state in aria-selected', () => {
    for (const selected of [true, false]) {
      const html = row(libraryItem({ id: 4, name: 'rapport.pdf' }), { selected, active: true, currentSelection: () => new Set(selected ? [4] : []) });
      const gridRow = tagWith(html, 'role="row"');
      expect(gridRow).toContain(`aria-selected="${selected}"`);
      expect(gridRow).toContain('aria-label="rapport.pdf"');
      expect(gridRow).toContain('aria-describedby="item-row-description-4"');
      expect(gridRow).toContain('tabindex="0"');
      expect(gridRow).toContain('draggable="true"');
      expect(html).toMatch(/<span id="item-row-description-4" hidden="">Fichier PDF · C:\\Docs/);
      expect(html).not.toContain('Sélectionné');
      // The box is the pointer's; the row's state is what is read.
      expect(tagWith(html, 'type="checkbox"')).toContain('aria-hidden="true"');
      expect(tagWith(html, 'type="checkbox"').includes('checked')).toBe(selected);
      // Every part sits in a cell: a row may hold nothing else.
      expect(html.match(/^<div role="row"[^>]*>(.*)<\/div>$/)?.[1]).toMatch(/^<div role="gridcell"[^]*<\/div><div role="gridcell"[^]*<\/div>$/);
    }
  });

  it('only the list’s active row and its controls are tab stops', () => {
    const count = (html: string, needle: string) => html.split(needle).length - 1;
    const active = row(libraryItem({ id: 4 }), { active: true });
    const other = row(libraryItem({ id: 4 }), { active: false });
    expect(count(active, 'tabindex="0"')).toBe(7);
    expect(count(other, 'tabindex="0"')).toBe(0);
  });

  const availability: Array<[string, LibraryItem['status'], string | null, boolean]> = [
    ['available: no badge, actions enabled', 'available', null, false],
    ['missing: badge, Open and reveal disabled', 'missing', 'Introuvable', true],
    ['offline volume', 'volumeOffline', 'Volume déconnecté', true],
    ['no permission', 'permissionDenied', 'Permission refusée', true],
  ];
  it.each(availability)('%s', (_, status, badge, disabled) => {
    const html = row(libraryItem({ status, name: 'rapport.pdf' }));
    for (const text of ['Introuvable', 'Volume déconnecté', 'Permission refusée']) {
      expect(html.includes(`<span>${text}</span>`)).toBe(text === badge);
    }
    expect(tagWith(html, 'class="item-row-open"').includes('disabled')).toBe(disabled);
    expect(tagWith(html, 'aria-label="Afficher dans le gestionnaire de fichiers — rapport.pdf"').includes('disabled')).toBe(disabled);
    // The menu and the tag actions stay reachable on an unavailable item.
    expect(tagWith(html, 'aria-label="Actions — rapport.pdf"')).not.toContain('disabled');
    expect(tagWith(html, 'aria-label="Modifier les tags — rapport.pdf"')).not.toContain('disabled');
  });

  it.each([
    [5, false, 3, '+2'],
    [5, true, 2, '+3'],
    [3, false, 3, null],
  ])('%i tags in a compact=%s row: %i chips, %s', (tagCount, compact, chips, more) => {
    const html = row(libraryItem({ tags: tags(tagCount) }), { compact });
    expect(count(html, 'class="item-row-tag"')).toBe(chips);
    expect(html.includes('item-row-tag-more')).toBe(more !== null);
    if (more) expect(html).toContain(`>${more}</span>`);
  });

  it('shows no tag line without tags, and the size after the path only when known', () => {
    const withSize = row(libraryItem({ sizeBytes: 0 }));
    expect(withSize).not.toContain('item-row-tags');
    expect(withSize).toMatch(/class="item-row-path"><bdi[^>]*>C:\\Docs<\/bdi><\/span><span class="item-row-size">· 0 o</);
    const withoutSize = row(libraryItem({ sizeBytes: null }));
    expect(withoutSize).toMatch(/class="item-row-path"><bdi[^>]*>C:\\Docs</);
    expect(withoutSize).not.toContain('item-row-size');
  });

  it('marks favourites with a labelled star and a favourite toggle in the action strip', () => {
    const favourite = row(libraryItem({ isFavorite: true }));
    expect(tagWith(favourite, 'class="lucide lucide-star')).toContain('aria-label="Favoris"');
    expect(tagWith(favourite, 'item-row-action--favorite')).toContain('aria-pressed="true"');
    expect(row(libraryItem({ isFavorite: false }))).not.toContain('lucide-star');
  });
});

describe('ItemThumbnail markup', () => {
  const visual = (kind: ItemVisualInfo['kind']): ItemVisualInfo => ({ itemId: 1, dataUrl: 'data:image/png;base64,AA==', kind });

  it('shows the picture, not draggable and without alternative text', () => {
    const html = renderToStaticMarkup(createElement(ItemThumbnail, { item: libraryItem(), visual: visual('nativeIcon') }));
    const img = tagWith(html, '<img');
    expect(img).toContain('alt=""');
    expect(img).toContain('draggable="false"');
    expect(html).toContain('item-thumbnail--nativeIcon');
  });

  it('falls back to the kind icon, filled for folders only', () => {
    const folder = renderToStaticMarkup(createElement(ItemThumbnail, { item: libraryItem({ itemKind: 'folder', extension: 'png' }), visual: null }));
    expect(folder).toContain('item-thumbnail--folder');
    expect(folder).toContain('href="#item-row-icon-kind-folder"');
    const file = renderToStaticMarkup(createElement(ItemThumbnail, { item: libraryItem({ extension: 'PDF' }), visual: null }));
    expect(file).toContain('item-thumbnail--pdf');
    expect(file).toContain('href="#item-row-icon-kind-pdf"');
    // The list's sprite draws each kind once.
    const sprite = renderToStaticMarkup(createElement(RowIconSprite));
    expect(tagWith(sprite, 'id="item-row-icon-kind-folder"')).toContain('fill-opacity="0.18"');
    expect(tagWith(sprite, 'id="item-row-icon-kind-pdf"')).not.toContain('fill-opacity');
  });
});

describe('ItemList markup', () => {
  const error: NormalizedError = {
    code: 'databaseBusy',
    message: 'La bibliothèque est occupée.',
    recoverable: true,
    internalCause: null,
    context: null,
  };
  const forty = Array.from({ length: 40 }, (_, index) => libraryItem({ id: index + 1 }));

  it('with an error and nothing listed shows the alert with the error’s message and a retry', () => {
    const html = list({ error });
    expect(html).toContain('role="alert"');
    expect(html).toContain('La bibliothèque est occupée.');
    expect(html).toContain('Réessayer');
    expect(html).not.toContain('role="grid"');
  });

  it('with an error and 40 rows keeps the rows', () => {
    const html = list({ error, items: forty });
    expect(count(html, 'role="row"')).toBe(40);
    expect(html).not.toContain('role="alert"');
  });

  it('with nothing listed and idle shows the empty status', () => {
    const html = list({});
    expect(html).toContain('role="status"');
    expect(html).toContain('Aucun élément dans cette vue');
  });

  it('labels the multi-selectable grid, marks the selected rows and makes the first row the tab stop', () => {
    const html = list({ items: forty.slice(0, 3), selectedIds: new Set([2]), hasMore: true });
    expect(tagWith(html, 'data-item-id="1"')).toContain('tabindex="0"');
    expect(tagWith(html, 'data-item-id="2"')).toContain('tabindex="-1"');
    const box = tagWith(html, 'role="grid"');
    expect(box).toContain('aria-label="Ma bibliothèque"');
    expect(box).toContain('aria-multiselectable="true"');
    expect(box).toContain('aria-busy="false"');
    expect(count(html, 'aria-selected="true"')).toBe(1);
    expect(html).toContain('Charger la suite');
  });

  it.each([
    ['loading shows the loader, not the button', true, true, true, false],
    ['the last page shows neither', false, false, false, false],
  ])('%s', (_, loading, hasMore, loader, button) => {
    const html = list({ items: forty.slice(0, 1), loading, hasMore });
    expect(html.includes('Préparation de ta bibliothèque…')).toBe(loader);
    expect(html.includes('Charger la suite')).toBe(button);
    if (loading) expect(tagWith(html, 'role="grid"')).toContain('aria-busy="true"');
  });

  it('the first page loading shows an empty busy list rather than the empty state', () => {
    const html = list({ loading: true });
    expect(html).toContain('role="grid"');
    expect(html).not.toContain('Aucun élément');
  });
});

describe('rowBlocks', () => {
  const items = (ids: number[]) => ids.map((id) => libraryItem({ id }));
  const range = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => from + i);
  // The plain statement: the rows cut in order into blocks of 20, keyed by their first row's place.
  const plain = (listed: LibraryItem[]) =>
    range(0, Math.ceil(listed.length / 20)).map((b) => ({ key: b * 20, ids: listed.slice(b * 20, b * 20 + 20).map((i) => i.id) }));
  const shape = (blocks: ReturnType<typeof rowBlocks>) => blocks.map((b) => ({ key: b.key, ids: b.items.map((i) => i.id) }));

  it('cuts the rows as the plain slicing does, and keeps the blocks whose rows are the very same', () => {
    const first = items(range(0, 45));
    const cases: Array<{ name: string; next: (held: LibraryItem[]) => LibraryItem[]; kept: number }> = [
      { name: 'a page appended', next: (held) => [...held, ...items(range(45, 145))], kept: 2 },
      { name: 'the same rows', next: (held) => [...held], kept: 3 },
      { name: 'one row replaced in the second block', next: (held) => held.map((i, at) => (at === 25 ? { ...i } : i)), kept: 2 },
      { name: 'the rows read again', next: () => items(range(0, 45)), kept: 0 },
      { name: 'a row removed at the start', next: (held) => held.slice(1), kept: 0 },
      { name: 'cut to a page', next: (held) => held.slice(0, 20), kept: 1 },
    ];
    for (const c of cases) {
      const before = rowBlocks(first);
      const listed = c.next(first);
      const after = rowBlocks(listed, before);
      expect(shape(after), c.name).toEqual(plain(listed));
      expect(after.filter((block, at) => block === before[at]).length, c.name).toBe(c.kept);
    }
  });
});
