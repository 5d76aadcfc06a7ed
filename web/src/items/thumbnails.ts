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

// A row keeps the very picture object it drew when the answer repeats it, so
// a new page re-renders only the rows whose picture changed.
function keepUnchanged(shown: VisualMap, next: VisualMap): VisualMap {
  if (shown.size === 0) return next;
  const merged = new Map<number, ItemVisualInfo>();
  for (const [id, visual] of next) {
    const before = shown.get(id);
    merged.set(id, before && before.dataUrl === visual.dataUrl && before.kind === visual.kind ? before : visual);
  }
  return merged;
}

export interface ItemVisualsOptions {
  client?: Pick<IpcClient, 'getItemVisuals'>;
  insideShell?: () => boolean;
}

/**
 * The pictures of the listed items, fetched once per thumbnail key. Until an
 * answer arrives the previous pictures stay; an answer for an older key is
 * dropped; a failure leaves every row with its kind icon.
 */
export function useItemVisuals(items: readonly LibraryItem[], options: ItemVisualsOptions = {}): VisualMap {
  const [visuals, setVisuals] = useState<VisualMap>(emptyVisuals);
  // Only the items asked for: a page loaded after them changes no picture.
  const asked = useMemo(() => items.slice(0, VISUAL_BATCH_LIMIT), [items]);
  const key = useMemo(() => thumbnailKey(asked), [asked]);
  const latest = useRef({ items, options });
  latest.current = { items, options };

  useEffect(() => {
    const { items: listed, options: current } = latest.current;
    const insideShell = current.insideShell ?? isInsideShell;
    if (!insideShell() || listed.length === 0) {
      setVisuals(emptyVisuals);
      return;
    }
    const client = current.client ?? ipcClient;
    let live = true;
    client.getItemVisuals({ itemIds: visualRequestIds(listed) }).then(
      (answer) => {
        if (live) setVisuals((shown) => keepUnchanged(shown, visualMapOf(answer)));
      },
      () => {
        if (live) setVisuals(emptyVisuals);
      },
    );
    return () => {
      live = false;
    };
  }, [key]);

  return visuals;
}
