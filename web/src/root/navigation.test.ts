import { describe, expect, it } from 'vitest';
import type { LibraryScope } from '../bridge';
import { translatorFor } from '../i18n';
import { folder, tag } from '../stores/testSupport';
import { buildBreadcrumbs, isFolderWithin, scopeLabel } from './navigation';
import type { NavigationEntry } from './rootState';

const t = translatorFor('fr');
const tags = [{ ...tag(7), name: 'Factures' }];
// 1 > 2 > 3, 4 alone, 5 <-> 6 a cycle, 8 under a parent that is not listed.
const folders = [
  { ...folder(1), name: 'Projets' },
  { ...folder(2, 1), name: 'Client A' },
  { ...folder(3, 2), name: 'Devis' },
  { ...folder(4), name: 'Perso' },
  { ...folder(5, 6), name: 'Boucle 5' },
  { ...folder(6, 5), name: 'Boucle 6' },
  { ...folder(8, 99), name: 'Orphelin' },
];
const sources = { tags, folders, t };

describe('scope labels', () => {
  const cases: [string, LibraryScope, string | null, string][] = [
    ['all files', { kind: 'all' }, null, 'Tous les fichiers'],
    ['untagged', { kind: 'untagged' }, null, 'Sans tag'],
    ['favourites', { kind: 'favorites' }, null, 'Favoris'],
    ['missing', { kind: 'missing' }, null, 'Introuvables'],
    ['a known tag', { kind: 'tag', tagId: 7 }, null, 'Factures'],
    ['an unknown tag', { kind: 'tag', tagId: 70 }, null, 'Tous les fichiers'],
    ['a known folder', { kind: 'folder', folderId: 3 }, null, 'Devis'],
    ['an unknown folder', { kind: 'folder', folderId: 30 }, null, 'Tous les fichiers'],
    ['a directory with its title', { kind: 'directory', folderId: 40 }, 'Photos', 'Photos'],
    ['a directory without title', { kind: 'directory', folderId: 40 }, null, 'Tous les fichiers'],
    ['smart recent', { kind: 'smart', smartId: 'recent' }, null, 'Ajouts de la semaine'],
    ['smart pdf', { kind: 'smart', smartId: 'pdf' }, null, 'Tous les PDF'],
    ['smart large', { kind: 'smart', smartId: 'large' }, null, 'Fichiers de plus de 1 Go'],
    ['smart modified', { kind: 'smart', smartId: 'modifiedRecent' }, null, 'Modifiés cette semaine'],
  ];
  it.each(cases)('%s', (_name, scope, title, label) => {
    expect(scopeLabel(scope, title, sources)).toBe(label);
  });

  it('an unknown kind from outside data reads all files', () => {
    expect(scopeLabel({ kind: 'bogus' } as unknown as LibraryScope, null, sources)).toBe('Tous les fichiers');
  });
});

describe('folder containment', () => {
  const cases: [string, number, number, boolean][] = [
    ['a folder lies within itself', 3, 3, true],
    ['a grandchild lies within the top folder', 3, 1, true],
    ['a parent does not lie within its child', 1, 3, false],
    ['unrelated folders', 4, 1, false],
    ['an unlisted start', 42, 1, false],
    ['a cycle ends the walk', 5, 1, false],
    ['a cycle still finds a member', 5, 6, true],
    ['a missing parent ends the walk', 8, 99, false],
  ];
  it.each(cases)('%s', (_name, start, target, expected) => {
    expect(isFolderWithin(folders, start, target)).toBe(expected);
  });
});

const dir = (folderId: number, title: string): NavigationEntry => ({ scope: { kind: 'directory', folderId }, title });

describe('breadcrumbs', () => {
  it('a folder scope lists its ancestry from the top', () => {
    const crumbs = buildBreadcrumbs({ ...sources, scope: { kind: 'folder', folderId: 3 }, directoryTitle: null, history: [] });
    expect(crumbs).toEqual([
      { key: 'folder-1', label: 'Projets', scope: { kind: 'folder', folderId: 1 }, title: null, history: [] },
      { key: 'folder-2', label: 'Client A', scope: { kind: 'folder', folderId: 2 }, title: null, history: [] },
      { key: 'folder-3', label: 'Devis', scope: { kind: 'folder', folderId: 3 }, title: null, history: [] },
    ]);
  });

  const folderCases: [string, number, string[]][] = [
    ['a top folder gives one crumb', 4, ['folder-4']],
    ['a cycle stops at the folder already met', 5, ['folder-6', 'folder-5']],
    ['a missing parent stops the walk', 8, ['folder-8']],
    ['an unlisted folder gives none', 42, []],
  ];
  it.each(folderCases)('%s', (_name, folderId, keys) => {
    const crumbs = buildBreadcrumbs({ ...sources, scope: { kind: 'folder', folderId }, directoryTitle: null, history: [] });
    expect(crumbs.map((crumb) => crumb.key)).toEqual(keys);
  });

  it('two nested directories entered from a tag give origin, first and second directory', () => {
    const origin: NavigationEntry = { scope: { kind: 'tag', tagId: 7 }, title: null };
    const history = [origin, dir(10, 'Photos')];
    const crumbs = buildBreadcrumbs({
      ...sources,
      scope: { kind: 'directory', folderId: 11 },
      directoryTitle: 'Vacances',
      history,
    });
    expect(crumbs).toEqual([
      { key: 'origin-tag', label: 'Factures', scope: origin.scope, title: null, history: [] },
      { key: 'directory-10', label: 'Photos', scope: dir(10, 'Photos').scope, title: 'Photos', history: [origin] },
      {
        key: 'directory-11',
        label: 'Vacances',
        scope: { kind: 'directory', folderId: 11 },
        title: 'Vacances',
        history: [origin, dir(10, 'Photos')],
      },
    ]);
  });

  it('a directory without a remembered origin starts from all files', () => {
    const crumbs = buildBreadcrumbs({
      ...sources,
      scope: { kind: 'directory', folderId: 11 },
      directoryTitle: 'Vacances',
      history: [dir(10, 'Photos')],
    });
    expect(crumbs.map(({ key, label }) => [key, label])).toEqual([
      ['origin-all', 'Tous les fichiers'],
      ['directory-10', 'Photos'],
      ['directory-11', 'Vacances'],
    ]);
    expect(crumbs[0]?.scope).toEqual({ kind: 'all' });
  });

  const noCrumbs: LibraryScope[] = [{ kind: 'all' }, { kind: 'tag', tagId: 7 }, { kind: 'smart', smartId: 'pdf' }];
  it.each(noCrumbs)('scope %o has no breadcrumbs', (scope) => {
    expect(buildBreadcrumbs({ ...sources, scope, directoryTitle: null, history: [dir(10, 'Photos')] })).toEqual([]);
  });
});
