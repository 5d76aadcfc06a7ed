import { describe, expect, it } from 'vitest';
import { createSelectionStore } from './selectionStore';
import type { SelectionState } from './selectionStore';

type Step = (state: SelectionState) => void;

// Each case starts from a given selection and anchor, runs one action and
// checks the ids in selection order and the anchor.
const cases: Array<{ name: string; from: [number[], number | null]; run: Step; ids: number[]; anchor: number | null }> = [
  { name: 'selectOnly replaces the selection', from: [[1, 2], 1], run: (s) => s.selectOnly(5), ids: [5], anchor: 5 },
  { name: 'toggle adds last and anchors there', from: [[4, 2], 4], run: (s) => s.toggle(9), ids: [4, 2, 9], anchor: 9 },
  { name: 'toggle off keeps the anchor', from: [[4, 2], 4], run: (s) => s.toggle(4), ids: [2], anchor: 4 },
  { name: 'toggle off another id keeps the anchor', from: [[4, 2], 4], run: (s) => s.toggle(2), ids: [4], anchor: 4 },
  { name: 'range from the anchor forwards', from: [[3], 3], run: (s) => s.selectRange(range(1, 9), 7), ids: [3, 4, 5, 6, 7], anchor: 3 },
  { name: 'range from the anchor backwards, in list order', from: [[7], 7], run: (s) => s.selectRange(range(1, 9), 3), ids: [3, 4, 5, 6, 7], anchor: 7 },
  { name: 'range replaces an earlier selection', from: [[9, 3], 3], run: (s) => s.selectRange(range(1, 9), 5), ids: [3, 4, 5], anchor: 3 },
  { name: 'range with extend keeps the earlier selection', from: [[9, 3], 3], run: (s) => s.selectRange(range(1, 9), 5, true), ids: [9, 3, 4, 5], anchor: 3 },
  { name: 'range without anchor starts at the id', from: [[], null], run: (s) => s.selectRange(range(1, 9), 4), ids: [4], anchor: 4 },
  { name: 'range to an unlisted id selects only it', from: [[3], 3], run: (s) => s.selectRange(range(1, 9), 42), ids: [42], anchor: 42 },
  { name: 'range from an unlisted anchor selects only the id', from: [[42], 42], run: (s) => s.selectRange(range(1, 9), 2, true), ids: [2], anchor: 2 },
  { name: 'range follows list order, not id order', from: [[30], 30], run: (s) => s.selectRange([50, 30, 10, 20], 20), ids: [30, 10, 20], anchor: 30 },
  { name: 'setSelection drops duplicates and anchors the first', from: [[1], 1], run: (s) => s.setSelection([6, 4, 6, 2]), ids: [6, 4, 2], anchor: 6 },
  { name: 'setSelection with an anchor', from: [[1], 1], run: (s) => s.setSelection([6, 4], 4), ids: [6, 4], anchor: 4 },
  { name: 'setSelection with a null anchor', from: [[1], 1], run: (s) => s.setSelection([6, 4], null), ids: [6, 4], anchor: null },
  { name: 'setSelection of nothing', from: [[1], 1], run: (s) => s.setSelection([]), ids: [], anchor: null },
  { name: 'add appends and keeps the anchor', from: [[1], 1], run: (s) => s.add([3, 1, 2]), ids: [1, 3, 2], anchor: 1 },
  { name: 'add without anchor anchors its first id', from: [[], null], run: (s) => s.add([3, 2]), ids: [3, 2], anchor: 3 },
  { name: 'remove keeps a selected anchor', from: [[5, 2, 8], 2], run: (s) => s.remove([8]), ids: [5, 2], anchor: 2 },
  { name: 'remove of the anchor moves it to the earliest remaining id', from: [[5, 2, 8], 2], run: (s) => s.remove([2]), ids: [5, 8], anchor: 5 },
  { name: 'remove of everything clears the anchor', from: [[5, 2], 2], run: (s) => s.remove([2, 5]), ids: [], anchor: null },
  { name: 'clear', from: [[5, 2], 2], run: (s) => s.clear(), ids: [], anchor: null },
];

function range(from: number, to: number): number[] {
  return Array.from({ length: to - from + 1 }, (_, index) => from + index);
}

describe('selection', () => {
  it.each(cases)('$name', ({ from: [ids, anchor], run, ids: expected, anchor: expectedAnchor }) => {
    const store = createSelectionStore();
    store.getState().setSelection(ids, anchor);
    run(store.getState());
    const state = store.getState();
    expect([...state.selectedIds]).toEqual(expected);
    expect(state.selectedCount).toBe(expected.length);
    expect(state.anchorId).toBe(expectedAnchor);
  });

  it('starts empty and hands out a new set on each change', () => {
    const store = createSelectionStore();
    const first = store.getState().selectedIds;
    expect([first.size, store.getState().selectedCount, store.getState().anchorId]).toEqual([0, 0, null]);
    store.getState().toggle(1);
    expect(store.getState().selectedIds).not.toBe(first);
    expect(first.size).toBe(0);
  });

  it('a shift range after a toggled-off anchor still starts at that anchor', () => {
    const store = createSelectionStore();
    store.getState().selectOnly(3);
    store.getState().toggle(3);
    store.getState().selectRange(range(1, 9), 5);
    expect([...store.getState().selectedIds]).toEqual([3, 4, 5]);
  });
});
