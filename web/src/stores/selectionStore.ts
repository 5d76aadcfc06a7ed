import { create } from 'zustand';

export interface SelectionState {
  /** In the order the ids were added. */
  selectedIds: ReadonlySet<number>;
  selectedCount: number;
  /** Where a range selection starts. */
  anchorId: number | null;
  selectOnly: (id: number) => void;
  toggle: (id: number) => void;
  /** `listedIds` in list order; `extend` keeps the current selection beside the range. */
  selectRange: (listedIds: readonly number[], id: number, extend?: boolean) => void;
  /** Without `anchor` the first id becomes it; an explicit null clears it. */
  setSelection: (ids: readonly number[], anchor?: number | null) => void;
  add: (ids: readonly number[]) => void;
  remove: (ids: readonly number[]) => void;
  clear: () => void;
}

type SelectionFields = Pick<SelectionState, 'selectedIds' | 'selectedCount' | 'anchorId'>;

function selection(ids: Iterable<number>, anchorId: number | null): SelectionFields {
  const selectedIds = new Set(ids);
  return { selectedIds, selectedCount: selectedIds.size, anchorId };
}

export function createSelectionStore() {
  return create<SelectionState>()((set, get) => ({
    ...selection([], null),

    selectOnly: (id) => set(selection([id], id)),

    toggle: (id) => {
      const { selectedIds, anchorId } = get();
      if (selectedIds.has(id)) {
        set(selection([...selectedIds].filter((selected) => selected !== id), anchorId));
      } else {
        set(selection([...selectedIds, id], id));
      }
    },

    selectRange: (listedIds, id, extend = false) => {
      const { selectedIds, anchorId } = get();
      const anchor = anchorId ?? id;
      const from = listedIds.indexOf(anchor);
      const to = listedIds.indexOf(id);
      if (from < 0 || to < 0) {
        set(selection([id], id));
        return;
      }
      const range = listedIds.slice(Math.min(from, to), Math.max(from, to) + 1);
      set(selection(extend ? [...selectedIds, ...range] : range, anchor));
    },

    setSelection: (ids, anchor) => {
      set(selection(ids, anchor !== undefined ? anchor : (ids[0] ?? null)));
    },

    add: (ids) => {
      const { selectedIds, anchorId } = get();
      set(selection([...selectedIds, ...ids], anchorId ?? ids[0] ?? null));
    },

    remove: (ids) => {
      const { selectedIds, anchorId } = get();
      const removed = new Set(ids);
      const kept = [...selectedIds].filter((id) => !removed.has(id));
      const anchor = anchorId !== null && !removed.has(anchorId) && selectedIds.has(anchorId) ? anchorId : null;
      set(selection(kept, anchor ?? kept[0] ?? null));
    },

    clear: () => set(selection([], null)),
  }));
}

export type SelectionStore = ReturnType<typeof createSelectionStore>;

export const selectionStore: SelectionStore = createSelectionStore();
export const useSelectionStore = selectionStore;
