import { useEffect, useMemo, useRef, useState } from 'react';
import { ipcClient, isInsideShell } from '../bridge';
import type { IpcClient, ItemVisualInfo, LibraryItem } from '../bridge';

/** The back end pictures at most this many items per request. */
export const VISUAL_BATCH_LIMIT = 250;

export type VisualMap = ReadonlyMap<number, ItemVisualInfo>;

const emptyVisuals: VisualMap = new Map();

/**
 * Changes exactly when the pictures may change: an item added, removed or
 * moved, or a file modified.
 */
export function thumbnailKey(items: readonly Pick<LibraryItem, 'id' | 'modifiedAt'>[]): string {
  return items.map((item) => `${item.id}:${item.modifiedAt ?? '-'}`).join('|');
}

/** The ids asked for: the first listed items up to the back end's batch limit. */
export function visualRequestIds(items: readonly Pick<LibraryItem, 'id'>[]): number[] {
  return [...new Set(items.slice(0, VISUAL_BATCH_LIMIT).map((item) => item.id))];
}

export function visualMapOf(answer: readonly ItemVisualInfo[]): VisualMap {
  return new Map(answer.map((visual) => [visual.itemId, visual]));
}

/** What the back end answered for one item at one modification time; null: no picture. */
interface Pictured {
  modifiedAt: number | null;
  visual: ItemVisualInfo | null;
}

type PicturedById = Map<number, Pictured>;

const modifiedOf = (item: Pick<LibraryItem, 'modifiedAt'>) => item.modifiedAt ?? null;

/** The asked items the back end has not answered for at their current modification time. */
export function unpicturedIds(
  items: readonly Pick<LibraryItem, 'id' | 'modifiedAt'>[],
  pictured: ReadonlyMap<number, Pictured>,
): number[] {
  return visualRequestIds(items.filter((item) => pictured.get(item.id)?.modifiedAt !== modifiedOf(item)));
}

// Each item's answer is kept with the modification time it was asked at, so
// a new page asks only for its own rows and a modified file is asked again.
function record(pictured: PicturedById, asked: readonly Pick<LibraryItem, 'id' | 'modifiedAt'>[], answer: VisualMap) {
  for (const item of asked) {
    const visual = answer.get(item.id) ?? null;
    const before = pictured.get(item.id)?.visual;
    // A row keeps the very picture object it drew when the answer repeats it,
    // so it is not re-rendered.
    const same = before && visual && before.dataUrl === visual.dataUrl && before.kind === visual.kind;
    pictured.set(item.id, { modifiedAt: modifiedOf(item), visual: same ? before : visual });
  }
}

// The shown map: the listed items' pictures; what is kept stays bounded by the
// batch limit.
function shownOf(pictured: PicturedById, asked: readonly Pick<LibraryItem, 'id' | 'modifiedAt'>[]): VisualMap {
  const listed = new Set(asked.map((item) => item.id));
  for (const id of pictured.keys()) if (!listed.has(id)) pictured.delete(id);
  const shown = new Map<number, ItemVisualInfo>();
  for (const item of asked) {
    const entry = pictured.get(item.id);
    if (entry?.visual && entry.modifiedAt === modifiedOf(item)) shown.set(item.id, entry.visual);
  }
  return shown;
}

export interface ItemVisualsOptions {
  client?: Pick<IpcClient, 'getItemVisuals'>;
  insideShell?: () => boolean;
}

/**
 * The pictures of the listed items: on each thumbnail key, only the items not
 * yet answered for at their modification time are asked. Until an answer
 * arrives the previous pictures stay; an answer for an older key is not
 * shown; a failure leaves every row with its kind icon.
 */
export function useItemVisuals(items: readonly LibraryItem[], options: ItemVisualsOptions = {}): VisualMap {
  const [visuals, setVisuals] = useState<VisualMap>(emptyVisuals);
  // Only the items asked for: a page loaded after them changes no picture.
  const asked = useMemo(() => items.slice(0, VISUAL_BATCH_LIMIT), [items]);
  const key = useMemo(() => thumbnailKey(asked), [asked]);
  const latest = useRef({ asked, options });
  latest.current = { asked, options };
  const pictured = useRef<PicturedById>(new Map());

  useEffect(() => {
    const { asked: listed, options: current } = latest.current;
    const insideShell = current.insideShell ?? isInsideShell;
    if (!insideShell() || listed.length === 0) {
      pictured.current.clear();
      setVisuals(emptyVisuals);
      return;
    }
    const wanted = unpicturedIds(listed, pictured.current);
    if (wanted.length === 0) {
      setVisuals(shownOf(pictured.current, listed));
      return;
    }
    const wantedSet = new Set(wanted);
    const client = current.client ?? ipcClient;
    let live = true;
    client.getItemVisuals({ itemIds: wanted }).then(
      (answer) => {
        // A superseded answer still holds good for the times it was asked at.
        record(pictured.current, listed.filter((item) => wantedSet.has(item.id)), visualMapOf(answer));
        if (live) setVisuals(shownOf(pictured.current, listed));
      },
      () => {
        if (!live) return;
        pictured.current.clear();
        setVisuals(emptyVisuals);
      },
    );
    return () => {
      live = false;
    };
  }, [key]);

  return visuals;
}
