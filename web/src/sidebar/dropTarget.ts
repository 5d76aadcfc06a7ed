// Folder and tag rows accept library items dragged from the list. The
// payload itself belongs to the list; these are the row's decisions.
import { clearDragItems, hasDragItems, readDragItems } from '../items/dragPayload';

/** The list's drag payload functions, as the rows use them. */
export interface DragItemsAccess {
  /** Whether the drag carries library items (readable while hovering). */
  hasDragItems: (data: DataTransfer | null) => boolean;
  /** The dropped ids, or nothing when the payload is not a valid id list. */
  readDragItems: (data: DataTransfer | null) => readonly number[] | null | undefined;
  /** Empties the page-wide copy of the drag under way. */
  clearDragItems: () => void;
}

/** The list's own payload, which the rows use outside tests. */
export const itemDragPayload: DragItemsAccess = { hasDragItems, readDragItems, clearDragItems };

/**
 * The row marked after a leave: only the row that is left loses the mark.
 * Entering the next row fires before leaving the previous one, so an
 * unconditional clear would wipe the new row's mark.
 */
export function markAfterLeave(current: number | null, leftId: number): number | null {
  return current === leftId ? null : current;
}

export type DropRowKind = 'folder' | 'tag';

/** Filing into a folder moves the items there; a tag only links them. */
export function dropEffectFor(kind: DropRowKind): 'move' | 'link' {
  return kind === 'folder' ? 'move' : 'link';
}

interface Containing {
  contains(node: never): boolean;
}

/**
 * Whether a drag leave really leaves the row: moving onto the row's own icon
 * or label fires a leave on the row too, and must keep the mark.
 */
export function leavesRow(row: Containing | null, next: unknown): boolean {
  if (row === null || next === null || next === undefined) return true;
  return !row.contains(next as never);
}

/**
 * Reads the drop, then always empties the page-wide copy, even when the
 * payload was refused, so a stale copy cannot feed a later drop. Nothing
 * (null) when no id was read.
 */
export function takeDroppedIds(access: DragItemsAccess, data: DataTransfer | null): number[] | null {
  let ids: readonly number[] | null | undefined;
  try {
    ids = access.readDragItems(data);
  } finally {
    access.clearDragItems();
  }
  return ids && ids.length > 0 ? [...ids] : null;
}

/** The drop effect of a hovering drag, or null when the row does not accept it. */
export function acceptedDropEffect(access: DragItemsAccess, data: DataTransfer | null, kind: DropRowKind): 'move' | 'link' | null {
  return access.hasDragItems(data) ? dropEffectFor(kind) : null;
}

/** The part of a drag event the row handlers use. */
export interface RowDragEvent {
  dataTransfer: DataTransfer | null;
  currentTarget: unknown;
  relatedTarget: unknown;
  preventDefault(): void;
}

export type MarkUpdate = (update: (current: number | null) => number | null) => void;

export interface DropRowOptions {
  kind: DropRowKind;
  /** The folder or tag id the row stands for. */
  id: number;
  access: DragItemsAccess;
  /** Updates the one row of this kind marked as the drop target. */
  setMark: MarkUpdate;
  onDropIds: (ids: number[]) => void;
}

export interface DropRowHandlers {
  onDragEnter: (event: RowDragEvent) => void;
  onDragOver: (event: RowDragEvent) => void;
  onDragLeave: (event: RowDragEvent) => void;
  onDrop: (event: RowDragEvent) => void;
}

export function dropRowHandlers({ kind, id, access, setMark, onDropIds }: DropRowOptions): DropRowHandlers {
  return {
    onDragEnter: (event) => {
      if (!access.hasDragItems(event.dataTransfer)) return;
      event.preventDefault();
      setMark(() => id);
    },
    onDragOver: (event) => {
      const effect = acceptedDropEffect(access, event.dataTransfer, kind);
      if (effect === null) return;
      event.preventDefault();
      if (event.dataTransfer) event.dataTransfer.dropEffect = effect;
    },
    onDragLeave: (event) => {
      if (!leavesRow(event.currentTarget as Containing | null, event.relatedTarget)) return;
      setMark((current) => markAfterLeave(current, id));
    },
    onDrop: (event) => {
      event.preventDefault();
      setMark(() => null);
      const ids = takeDroppedIds(access, event.dataTransfer);
      if (ids !== null) onDropIds(ids);
    },
  };
}
