import { describe, expect, it } from 'vitest';
import type { Language, LibraryScope, QuerySort } from '../bridge';
import { translatorFor } from '../i18n';
import { folder, tag } from '../sidebar/fixtures.testing';
import {
  breadcrumbParts,
  collapseBreadcrumbs,
  itemCountText,
  scopeTitle,
  scopeTitleTexts,
  selectionToolbarView,
  showsBackButton,
  showsBreadcrumbs,
  sortFromOptionValue,
  sortOptions,
  sortOptionValue,
} from './libraryViewModel';

const fr = translatorFor('fr');

const crumbs = (count: number) => Array.from({ length: count }, (_, index) => ({ key: `k${index}`, label: `L${index}` }));

describe('the heading of the list', () => {
  const tags = [tag(1, 'Projet')];
  const folders = [folder(5, null, 'Factures')];
  const cases: [string, LibraryScope, string | null, string][] = [
    ['all files', { kind: 'all' }, null, 'Tous les fichiers'],
    ['untagged', { kind: 'untagged' }, null, 'Sans tag'],
    ['favourites', { kind: 'favorites' }, null, 'Favoris'],
    ['missing', { kind: 'missing' }, null, 'Introuvables'],
    ['a known tag', { kind: 'tag', tagId: 1 }, null, 'Projet'],
    ['a tag deleted meanwhile', { kind: 'tag', tagId: 2 }, null, 'Tous les fichiers'],
    ['a known folder', { kind: 'folder', folderId: 5 }, null, 'Factures'],
    ['a folder deleted meanwhile', { kind: 'folder', folderId: 6 }, null, 'Tous les fichiers'],
    ['a directory with its title', { kind: 'directory', folderId: 9 }, 'Photos', 'Photos'],
    ['a directory without title', { kind: 'directory', folderId: 9 }, null, 'Tous les fichiers'],
    ['a directory with a blank title', { kind: 'directory', folderId: 9 }, '  ', 'Tous les fichiers'],
    ['the recent view', { kind: 'smart', smartId: 'recent' }, null, 'Ajouts de la semaine'],
    ['the PDF view', { kind: 'smart', smartId: 'pdf' }, null, 'Tous les PDF'],
    ['the large-files view', { kind: 'smart', smartId: 'large' }, null, 'Fichiers de plus de 1 Go'],
    ['the modified view', { kind: 'smart', smartId: 'modifiedRecent' }, null, 'Modifiés cette semaine'],
    ['an unknown smart view', { kind: 'smart', smartId: 'other' } as unknown as LibraryScope, null, 'Modifiés cette semaine'],
    ['an unknown kind', { kind: 'other' } as unknown as LibraryScope, null, 'Tous les fichiers'],
  ];
  it.each(cases)('%s', (_name, scope, title, expected) => {
    expect(scopeTitle(scope, tags, folders, title, scopeTitleTexts(fr))).toBe(expected);
  });

  it('a smart view reads in the interface language', () => {
    expect(scopeTitle({ kind: 'smart', smartId: 'large' }, [], [], null, scopeTitleTexts(translatorFor('en')))).toBe(
      'Files over 1 GB',
    );
  });

  const backCases: [LibraryScope, boolean][] = [
    [{ kind: 'directory', folderId: 3 }, true],
    [{ kind: 'folder', folderId: 3 }, false],
    [{ kind: 'smart', smartId: 'large' }, false],
    [{ kind: 'all' }, false],
  ];
  it.each(backCases)('scope %o has a back button: %s', (scope, expected) => {
    expect(showsBackButton(scope)).toBe(expected);
  });
});

describe('the item count', () => {
  const cases: [Language, number, string][] = [
    ['fr', 0, '0 élément'],
    ['fr', 1, '1 élément'],
    ['fr', 2, '2 éléments'],
    ['en', 0, '0 items'],
    ['en', 1, '1 item'],
    ['en', 12, '12 items'],
  ];
  it.each(cases)('%s with %d reads %s', (language, total, expected) => {
    expect(itemCountText(language, total, translatorFor(language))).toBe(expected);
  });
});

describe('the breadcrumb trail', () => {
  const cases: [number, (number | null)[]][] = [
    [0, []],
    [1, [0]],
    [3, [0, 1, 2]],
    [4, [0, 1, 2, 3]],
    [5, [0, null, 3, 4]],
    [6, [0, null, 4, 5]],
    [9, [0, null, 7, 8]],
  ];
  it.each(cases)('%d entries keep the indexes %o', (count, indexes) => {
    const collapsed = collapseBreadcrumbs(crumbs(count));
    expect(collapsed.map((crumb) => crumb.sourceIndex)).toEqual(indexes);
    for (const crumb of collapsed) {
      if (crumb.sourceIndex === null) expect(crumb).toEqual({ sourceIndex: null, key: 'ellipsis', label: null });
      else expect(crumb).toEqual({ sourceIndex: crumb.sourceIndex, key: `k${crumb.sourceIndex}`, label: `L${crumb.sourceIndex}` });
    }
  });

  it.each([
    [0, false],
    [1, false],
    [2, true],
    [6, true],
  ])('%d entries show as breadcrumbs: %s', (count, expected) => {
    expect(showsBreadcrumbs(collapseBreadcrumbs(crumbs(count)))).toBe(expected);
  });

  it('six entries: the first and the second-to-last lead back, the ellipsis is inert, the last is the heading', () => {
    expect(breadcrumbParts(collapseBreadcrumbs(crumbs(6)))).toEqual([
      { kind: 'link', key: 'k0', label: 'L0', sourceIndex: 0, chevron: false },
      { kind: 'ellipsis', key: 'ellipsis', chevron: true },
      { kind: 'link', key: 'k4', label: 'L4', sourceIndex: 4, chevron: true },
      { kind: 'current', key: 'k5', label: 'L5', chevron: true },
    ]);
  });

  it('three entries: the first two lead back to 0 and 1', () => {
    const parts = breadcrumbParts(collapseBreadcrumbs(crumbs(3)));
    expect(parts.map((part) => part.kind)).toEqual(['link', 'link', 'current']);
    expect(parts.flatMap((part) => (part.kind === 'link' ? [part.sourceIndex] : []))).toEqual([0, 1]);
  });
});

describe('the sort select', () => {
  it('offers the six choices in order, each mapping back to its own sort', () => {
    expect(sortOptions.map((choice) => choice.value)).toEqual([
      'name:asc',
      'name:desc',
      'addedAt:desc',
      'modifiedAt:desc',
      'size:desc',
      'size:asc',
    ]);
    for (const choice of sortOptions) {
      expect(sortFromOptionValue(choice.value)).toEqual(choice.sort);
      expect(sortOptionValue(choice.sort)).toBe(choice.value);
    }
  });

  const cases: [string, QuerySort][] = [
    ['size:desc', { field: 'size', direction: 'desc' }],
    ['modifiedAt:desc', { field: 'modifiedAt', direction: 'desc' }],
    ['size:sideways', { field: 'name', direction: 'asc' }],
    ['', { field: 'name', direction: 'asc' }],
    ['toString', { field: 'name', direction: 'asc' }],
  ];
  it.each(cases)('the value %j gives %o', (value, expected) => {
    expect(sortFromOptionValue(value)).toEqual(expected);
  });

  it('hands out a fresh sort, never the table entry itself', () => {
    const sort = sortFromOptionValue('name:asc');
    sort.direction = 'desc';
    expect(sortFromOptionValue('name:asc')).toEqual({ field: 'name', direction: 'asc' });
  });
});

describe('the selection toolbar', () => {
  const cases: [Language, number, ReturnType<typeof selectionToolbarView>][] = [
    ['fr', 0, null],
    ['fr', -1, null],
    ['fr', 1, { label: '1 Sélectionné', countText: '1 sélectionné' }],
    ['fr', 3, { label: '3 Sélectionné', countText: '3 sélectionné' }],
    ['en', 3, { label: '3 Selected', countText: '3 selected' }],
  ];
  it.each(cases)('%s with %d selected', (language, count, expected) => {
    expect(selectionToolbarView(count, language, translatorFor(language))).toEqual(expected);
  });
});
