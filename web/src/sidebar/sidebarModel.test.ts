import { describe, expect, it } from 'vitest';
import type { IndexerState, LibraryScope } from '../bridge';
import { tagIconNames } from '../bridge';
import { assignChoices, canSaveChoice, type FolderChoice } from './assignFolderModel';
import { folder, tag } from './fixtures.testing';
import { filterTags, indexerDot, isScopeActive, namedActionLabel, rowHighlight, type SidebarTarget } from './sidebarModel';
import { tagIconComponents, tagIconFor } from './TagIcon';
import { Tag as TagGlyph } from 'lucide-react';

describe('isScopeActive', () => {
  it.each<[LibraryScope, SidebarTarget, boolean]>([
    [{ kind: 'all' }, { kind: 'all' }, true],
    [{ kind: 'all' }, { kind: 'untagged' }, false],
    [{ kind: 'missing' }, { kind: 'missing' }, true],
    [{ kind: 'smart', smartId: 'pdf' }, { kind: 'smart', smartId: 'pdf' }, true],
    [{ kind: 'smart', smartId: 'pdf' }, { kind: 'smart', smartId: 'large' }, false],
    [{ kind: 'folder', folderId: 4 }, { kind: 'folder', folderId: 4 }, true],
    [{ kind: 'folder', folderId: 4 }, { kind: 'folder', folderId: 5 }, false],
    // An indexed folder shares the id space of nothing in the sidebar.
    [{ kind: 'directory', folderId: 4 }, { kind: 'folder', folderId: 4 }, false],
    [{ kind: 'tag', tagId: 4 }, { kind: 'folder', folderId: 4 }, false],
    [{ kind: 'tag', tagId: 4 }, { kind: 'tag', tagId: 4 }, true],
  ])('%j against %j → %s', (scope, target, expected) => {
    expect(isScopeActive(scope, target)).toBe(expected);
  });
});

describe('filterTags', () => {
  const tags = [tag(1, 'Travail'), tag(2, 'Perso'), tag(3, 'Travaux'), tag(4, 'ÉTÉ')];
  it.each<[string, string, number[]]>([
    ['empty filter keeps all in order', '', [1, 2, 3, 4]],
    ['blank filter keeps all', '   ', [1, 2, 3, 4]],
    ['trimmed, case-insensitive', '  TRAV ', [1, 3]],
    ['inside the name', 'rso', [2]],
    ['accented capitals', 'été', [4]],
    ['no match', 'zzz', []],
  ])('%s', (_name, filter, expected) => {
    expect(filterTags(tags, filter).map((t) => t.id)).toEqual(expected);
  });
});

describe('indexerDot', () => {
  it.each<[IndexerState | null, string, string]>([
    ['error', 'danger', 'var(--app-danger)'],
    ['scanning', 'warning', 'var(--app-warning)'],
    ['idle', 'success', 'var(--app-success)'],
    ['watching', 'success', 'var(--app-success)'],
    ['paused', 'success', 'var(--app-success)'],
    [null, 'success', 'var(--app-success)'],
  ])('%s → %s', (state, tone, color) => {
    const dot = indexerDot(state === null ? null : { state });
    expect(dot).toEqual({ tone, color, labelKey: `sidebar.indexerState.${state ?? 'idle'}` });
  });
});

describe('row labels and highlight', () => {
  it.each<[boolean, boolean, string]>([
    [true, true, 'dropTarget'],
    [true, false, 'dropTarget'],
    [false, true, 'active'],
    [false, false, 'none'],
  ])('drop %s, active %s → %s', (drop, active, expected) => {
    expect(rowHighlight(drop, active)).toBe(expected);
  });

  it('names the row after the action', () => {
    expect(namedActionLabel('Modifier', 'Travail')).toBe('Modifier Travail');
  });
});

describe('TagIcon keys', () => {
  it('draws every key with its own icon', () => {
    for (const name of tagIconNames) expect(tagIconComponents[name], name).toBeDefined();
    expect(Object.keys(tagIconComponents).sort()).toEqual([...tagIconNames].sort());
    // Distinct drawings: two keys sharing one icon would be a mapping slip.
    expect(new Set(Object.values(tagIconComponents)).size).toBe(tagIconNames.length);
  });

  it.each([[null], [undefined], ['unknown'], ['constructor'], ['']])('%j draws the tag', (key) => {
    expect(tagIconFor(key)).toBe(TagGlyph);
  });
});

describe('assignment choices', () => {
  it('starts with no folder, then the flattened tree with its indents', () => {
    const folders = [folder(1, null, 'b'), folder(2, 1, 'c'), folder(3, 2, 'd'), folder(4, 3, 'e'), folder(5, null, 'a')];
    expect(assignChoices(folders).map(({ value, indent }) => [value, indent])).toEqual([
      [null, 12],
      [5, 12],
      [1, 12],
      [2, 32],
      [3, 52],
      [4, 72],
    ]);
    expect(assignChoices([]).map((choice) => choice.value)).toEqual([null]);
  });

  it.each<[FolderChoice, boolean, boolean]>([
    [undefined, false, false],
    [null, false, true],
    [3, false, true],
    [3, true, false],
    [null, true, false],
  ])('choice %j, busy %s → can save %s', (choice, busy, expected) => {
    expect(canSaveChoice(choice, busy)).toBe(expected);
  });
});
