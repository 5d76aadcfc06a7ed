import { createElement, type ReactElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import type { ItemVisualInfo, LibraryItem, NormalizedError } from '../bridge';
import { libraryItem, tags } from './itemFixtures.testing';
import { ignoredGestures } from './gestureFixtures.testing';
import { ItemGesturesContext } from './itemGestures';
import { ItemList, type ItemListProps } from './ItemList';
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
  it('is a draggable, focusable option reporting its selection', () => {
    const html = row(libraryItem({ id: 4 }), { selected: true, currentSelection: () => new Set([4]) });
    const option = tagWith(html, 'role="option"');
    expect(option).toContain('aria-selected="true"');
    expect(option).toContain('tabindex="0"');
    expect(option).toContain('draggable="true"');
    expect(tagWith(html, 'type="checkbox"')).toContain('checked');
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
    expect(withSize).toContain('C:\\Docs · 0 o');
    expect(row(libraryItem({ sizeBytes: null }))).not.toContain('·');
  });

  it('marks favourites with a labelled star and keeps the hidden favourite button', () => {
    const favourite = row(libraryItem({ isFavorite: true }));
    expect(tagWith(favourite, 'class="lucide lucide-star')).toContain('aria-label="Favoris"');
    expect(tagWith(favourite, 'class="sr-only"')).toContain('aria-pressed="true"');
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
    expect(html).not.toContain('role="listbox"');
  });

  it('with an error and 40 rows keeps the rows', () => {
    const html = list({ error, items: forty });
    expect(count(html, 'role="option"')).toBe(40);
    expect(html).not.toContain('role="alert"');
  });

  it('with nothing listed and idle shows the empty status', () => {
    const html = list({});
    expect(html).toContain('role="status"');
    expect(html).toContain('Aucun élément dans cette vue');
  });

  it('labels the multi-selectable listbox and marks the selected rows', () => {
    const html = list({ items: forty.slice(0, 3), selectedIds: new Set([2]), hasMore: true });
    const box = tagWith(html, 'role="listbox"');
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
    if (loading) expect(tagWith(html, 'role="listbox"')).toContain('aria-busy="true"');
  });

  it('the first page loading shows an empty busy list rather than the empty state', () => {
    const html = list({ loading: true });
    expect(html).toContain('role="listbox"');
    expect(html).not.toContain('Aucun élément');
  });
});
