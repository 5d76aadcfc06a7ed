import { describe, expect, it } from 'vitest';
import type { VirtualFolder } from '../bridge';
import { folder } from './fixtures.testing';
import {
  assignChoiceIndent,
  buildFolderTree,
  flattenFolderTree,
  folderRowIndent,
  initialExpansion,
  pinnedFolders,
  reconcileExpansion,
  toggleExpansion,
  treeKeyActionOf,
  visibleFolderRows,
  type ExpansionState,
} from './folderTree';

/** "id@depth" per flattened entry, in order. */
function outline(folders: readonly VirtualFolder[]): string[] {
  return flattenFolderTree(folders).map(({ folder: node, depth }) => `${node.id}@${depth}`);
}

describe('flattenFolderTree', () => {
  it.each<[string, VirtualFolder[], string[]]>([
    ['empty list', [], []],
    ['top level by normalised name', [folder(2, null, 'b'), folder(5, null, 'a')], ['5@0', '2@0']],
    ['same normalised name by id', [folder(9, null, 'x'), folder(3, null, 'x'), folder(4, null, 'x')], ['3@0', '4@0', '9@0']],
    [
      'children follow their parent, each level sorted',
      [folder(1, null, 'root'), folder(4, 1, 'zeta'), folder(3, 1, 'alpha'), folder(7, 3, 'deep'), folder(2, null, 'other')],
      ['2@0', '1@0', '3@1', '7@2', '4@1'],
    ],
    ['child listed before its parent', [folder(8, 6, 'child'), folder(6, null, 'parent')], ['6@0', '8@1']],
    [
      'a missing parent leaves the folder at the top with its children',
      [folder(10, 99, 'orphan'), folder(11, 10, 'kid'), folder(12, null, 'a')],
      ['12@0', '10@0', '11@1'],
    ],
    ['a folder naming itself as parent stands at the top', [folder(1, 1, 'self'), folder(2, 1, 'kid')], ['1@0', '2@1']],
    [
      'a parent loop is broken at its first folder in list order',
      [folder(1, 2, 'one'), folder(2, 1, 'two'), folder(3, 2, 'three')],
      ['1@0', '2@1', '3@2'],
    ],
    ['a repeated id shows once, as first listed', [folder(1, null, 'a'), folder(1, null, 'z'), folder(2, null, 'b')], ['1@0', '2@0']],
  ])('%s', (_name, folders, expected) => {
    expect(outline(folders)).toEqual(expected);
  });

  it('sorts by the host collation rather than code points', () => {
    // Code-point order would put "é" after "z".
    const folders = [folder(1, null, 'zèbre'), folder(2, null, 'étude'), folder(3, null, 'avion')];
    expect(outline(folders)).toEqual(['3@0', '2@0', '1@0']);
  });

  it('leaves the input list untouched', () => {
    const folders = [folder(2, null, 'b'), folder(1, null, 'a')];
    const copy = structuredClone(folders);
    buildFolderTree(folders);
    expect(folders).toEqual(copy);
  });
});

describe('visibleFolderRows', () => {
  const folders = [folder(1, null, 'a'), folder(2, 1, 'b'), folder(3, 2, 'c'), folder(4, null, 'd')];
  it.each<[string, number[], string[]]>([
    ['all closed', [], ['1:child:closed', '4:leaf:closed']],
    ['top open only', [1], ['1:child:open', '2:child:closed', '4:leaf:closed']],
    ['all open', [1, 2], ['1:child:open', '2:child:open', '3:leaf:closed', '4:leaf:closed']],
    // An open folder under a closed one stays hidden.
    ['inner open, outer closed', [2], ['1:child:closed', '4:leaf:closed']],
    ['a leaf in the set still reads expanded', [4], ['1:child:closed', '4:leaf:open']],
  ])('%s', (_name, open, expected) => {
    const rows = visibleFolderRows(buildFolderTree(folders), new Set(open));
    expect(rows.map((row) => `${row.folder.id}:${row.hasChildren ? 'child' : 'leaf'}:${row.expanded ? 'open' : 'closed'}`)).toEqual(expected);
  });

  it('indents by depth', () => {
    expect([0, 1, 3].map(folderRowIndent)).toEqual([0, 16, 48]);
    expect([0, 1, 3].map(assignChoiceIndent)).toEqual([12, 32, 72]);
  });
});

describe('expansion', () => {
  const ids = (state: ExpansionState) => [...state.expanded].sort((a, b) => a - b);

  it('opens every folder with children the first time the list is not empty, once', () => {
    let state = reconcileExpansion(initialExpansion, []);
    expect(state).toBe(initialExpansion);
    const first = [folder(1, null, 'p', { childCount: 2 }), folder(2, 1, 'c1'), folder(3, 1, 'c2')];
    state = reconcileExpansion(state, first);
    expect(ids(state)).toEqual([1]);
    // Folder 2 later holds a folder listed again (an id seen before the last list): it stays closed.
    state = reconcileExpansion(state, [folder(1, null, 'p', { childCount: 2 }), folder(3, 1, 'c2')]);
    const later = [folder(1, null, 'p', { childCount: 2 }), folder(2, 1, 'c1', { childCount: 1 }), folder(3, 1, 'c2')];
    state = reconcileExpansion(state, later);
    expect([ids(state), state.created]).toEqual([[1], null]);
    state = toggleExpansion(state, 2);
    expect(ids(state)).toEqual([1, 2]);
    state = toggleExpansion(state, 1);
    expect(ids(state)).toEqual([2]);
  });

  it('shows a folder just created: every closed folder above it opens', () => {
    const first = [folder(1, null, 'p', { childCount: 1 }), folder(2, 1, 'c'), folder(3, null, 'q')];
    let state = toggleExpansion(reconcileExpansion(initialExpansion, first), 1);
    expect(ids(state)).toEqual([]);
    // A subfolder of 2, under 1 closed: both open, and the new folder is named.
    const withGrandchild = [folder(1, null, 'p', { childCount: 1 }), folder(2, 1, 'c', { childCount: 1 }), folder(3, null, 'q'), folder(4, 2, 'g')];
    state = reconcileExpansion(state, withGrandchild);
    expect([ids(state), state.created]).toEqual([[1, 2], 4]);
    // The next list without a new folder names none and keeps what is open.
    state = reconcileExpansion(state, [...withGrandchild]);
    expect([ids(state), state.created]).toEqual([[1, 2], null]);
    // A new top-level folder opens nothing.
    state = reconcileExpansion(state, [...withGrandchild, folder(5, null, 'r')]);
    expect([ids(state), state.created]).toEqual([[1, 2], 5]);
  });

  it('forgets a folder that leaves the list, so it comes back closed', () => {
    const withChild = [folder(1, null, 'p', { childCount: 1 }), folder(2, 1, 'c')];
    let state = reconcileExpansion(initialExpansion, withChild);
    expect(ids(state)).toEqual([1]);
    state = reconcileExpansion(state, [folder(5, null, 'other')]);
    expect(ids(state)).toEqual([]);
    state = reconcileExpansion(state, withChild);
    expect(ids(state)).toEqual([]);
  });

  it('an emptied list does not count as the first list', () => {
    let state = reconcileExpansion(initialExpansion, []);
    state = reconcileExpansion(state, [folder(1, null, 'p', { childCount: 1 }), folder(2, 1, 'c')]);
    expect(state.seeded).toBe(true);
    expect(ids(state)).toEqual([1]);
  });

  it('keeps the same state when nothing changes', () => {
    const folders = [folder(1, null, 'p', { childCount: 1 }), folder(2, 1, 'c')];
    const state = reconcileExpansion(initialExpansion, folders);
    expect(reconcileExpansion(state, [...folders])).toBe(state);
  });
});

describe('pinnedFolders', () => {
  it('keeps the folder list order', () => {
    const folders = [folder(3, null, 'c', { isPinned: true }), folder(1, null, 'a'), folder(2, null, 'b', { isPinned: true })];
    expect(pinnedFolders(folders).map((f) => f.id)).toEqual([3, 2]);
    expect(pinnedFolders([folder(1, null, 'a')])).toEqual([]);
  });
});

describe('tree keys', () => {
  // 1 (open) holds 3 (closed, with a child) and 4; 2 is a leaf at the top.
  const folders = [folder(1, null, 'a'), folder(3, 1, 'c'), folder(4, 1, 'd'), folder(5, 3, 'e'), folder(2, null, 'b')];
  const rows = visibleFolderRows(buildFolderTree(folders), new Set([1]));
  it.each<[string, string, number, ReturnType<typeof treeKeyActionOf>]>([
    ['Down goes to the next visible folder', 'ArrowDown', 4, { kind: 'focus', id: 2 }],
    ['Down skips a closed folder’s children', 'ArrowDown', 3, { kind: 'focus', id: 4 }],
    ['Down on the last folder stays', 'ArrowDown', 2, { kind: 'focus', id: 2 }],
    ['Up goes to the previous visible folder', 'ArrowUp', 3, { kind: 'focus', id: 1 }],
    ['Home and End reach the ends', 'End', 3, { kind: 'focus', id: 2 }],
    ['Home', 'Home', 4, { kind: 'focus', id: 1 }],
    ['Right opens a closed folder', 'ArrowRight', 3, { kind: 'toggle', id: 3 }],
    ['Right on an open folder goes to its first child', 'ArrowRight', 1, { kind: 'focus', id: 3 }],
    ['Right on a leaf does nothing', 'ArrowRight', 4, null],
    ['Left closes an open folder', 'ArrowLeft', 1, { kind: 'toggle', id: 1 }],
    ['Left on a child goes to its parent', 'ArrowLeft', 4, { kind: 'focus', id: 1 }],
    ['Left on a closed top folder does nothing', 'ArrowLeft', 2, null],
    ['Enter shows the folder', 'Enter', 3, { kind: 'show', id: 3 }],
    ['another key does nothing', 'a', 3, null],
    ['a folder no longer shown does nothing', 'ArrowDown', 5, null],
  ])('%s', (_, key, from, expected) => {
    expect(rows.map((row) => row.folder.id)).toEqual([1, 3, 4, 2]);
    expect(treeKeyActionOf(key, rows, from)).toEqual(expected);
  });
});
