import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { ItemGesturesContext } from '../items';
import { ignoredGestures } from '../items/gestureFixtures.testing';
import { libraryItem } from '../items/itemFixtures.testing';
import { SidebarGesturesContext } from '../sidebar';
import { folder, tag } from '../sidebar/fixtures.testing';
import { LibraryGesturesContext } from './libraryGestures';
import { LibraryView, type LibraryViewProps } from './LibraryView';

function view(overrides: Partial<LibraryViewProps> = {}): string {
  const props: LibraryViewProps = {
    items: [libraryItem({ id: 1 }), libraryItem({ id: 2 })],
    totalItems: 2,
    nextCursor: null,
    loading: false,
    error: null,
    query: 'rapport tag:Projet',
    parsedSearch: {
      filters: [{ id: 'search-tag-is-x-1', kind: 'tag', value: 'Projet', label: 'tag:Projet', negated: false }],
      diagnostics: [],
    },
    scope: { kind: 'all' },
    sort: { field: 'name', direction: 'asc' },
    tags: [tag(1, 'Projet')],
    folders: [folder(5, null, 'Factures'), folder(6, 5, '2024')],
    stats: { totalItems: 2, untaggedItems: 2, favoriteItems: 0, missingItems: 0, totalTags: 1 },
    indexerStatus: null,
    directoryTitle: null,
    breadcrumbs: [],
    selectedIds: new Set<number>(),
    compactRows: false,
    openOnDoubleClick: true,
    dropActive: false,
    ...overrides,
  };
  return renderToStaticMarkup(
    createElement(
      LibraryGesturesContext,
      { value: ignoredGestures },
      createElement(
        ItemGesturesContext,
        { value: ignoredGestures },
        createElement(SidebarGesturesContext, { value: ignoredGestures }, createElement(LibraryView, props)),
      ),
    ),
  );
}

describe('the library view', () => {
  it('lays out the strip, the header, the search with its chips, the add buttons and the rows in order', () => {
    const markup = view();
    const order = [
      'Ma bibliothèque',
      'aria-label="Ajouter des fichiers"',
      '<h1 class="library-title"><bdi class="isolated-name">Tous les fichiers</bdi></h1>',
      '2 éléments',
      'Trier par',
      'value="rapport tag:Projet"',
      'tag:Projet',
      'Ajouter un dossier / projet',
      'rapport-1.pdf',
      'rapport-2.pdf',
    ].map((text) => markup.indexOf(text));
    expect(order.every((position) => position >= 0)).toBe(true);
    expect(order).toEqual([...order].sort((a, b) => a - b));
    expect(markup).toContain('Factures');
  });

  it.each([
    [false, false],
    [true, true],
  ])('with files dragged over (%s) the drop overlay shows: %s', (dropActive, shown) => {
    expect(view({ dropActive }).includes('Dépose les fichiers pour les ajouter')).toBe(shown);
  });

  it.each<[number[], string | null]>([
    [[], null],
    [[1, 2, 3], '3 sélectionné'],
  ])('with %o selected the toolbar reads %s', (selected, text) => {
    const markup = view({ selectedIds: new Set(selected) });
    expect(markup.includes('role="toolbar"')).toBe(text !== null);
    if (text !== null) expect(markup).toContain(`>${text}<`);
  });

  it.each<[string | null, boolean]>([
    [null, false],
    ['100', true],
  ])('the cursor %j offers the next page: %s', (nextCursor, shown) => {
    expect(view({ nextCursor }).includes('Charger la suite')).toBe(shown);
  });

  it('a nested folder shows its trail instead of the title', () => {
    const markup = view({
      scope: { kind: 'folder', folderId: 6 },
      breadcrumbs: [
        { key: 'folder-5', label: 'Factures' },
        { key: 'folder-6', label: '2024' },
      ],
    });
    expect(markup).toContain('aria-label="Emplacement actuel"');
    expect(markup).toMatch(/<h1[^>]*><bdi[^>]*>2024<\/bdi><\/h1>/);
    expect(markup).not.toContain('<h1 class="library-title">Tous les fichiers</h1>');
  });
});
