// The payload of an item drag from the list to the sidebar's folder and tag
// rows. Three carriers hold the same ids: the custom type, read by the page's
// own drop targets; a text form for targets outside the page; and a page-wide
// copy for hosts that drop the custom type on the way.

export const ITEM_IDS_DRAG_TYPE = 'application/x-korvane-item-ids';
export const ITEM_IDS_TEXT_PREFIX = 'korvane-items:';

/** The part of a DataTransfer these functions use. */
export interface DragData {
  effectAllowed: string;
  readonly types: ArrayLike<string> | Iterable<string>;
  setData(format: string, data: string): void;
  getData(format: string): string;
}

let fallbackIds: number[] | null = null;

function withoutDuplicates(ids: Iterable<number>): number[] {
  return [...new Set(ids)];
}

function typesOf(data: Partial<Pick<DragData, 'types'>> | null | undefined): string[] {
  return data?.types ? Array.from(data.types as ArrayLike<string>) : [];
}

// A row drag never carries files. A page copy beside files is stale (its row
// was removed mid-drag and never saw its drag end) and must not file the
// wrong items.
function carriesFiles(data: Partial<Pick<DragData, 'types'>> | null | undefined): boolean {
  return typesOf(data).includes('Files');
}

function isItemId(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 1;
}

/** Starts a drag of the ids (duplicates dropped, first place kept). */
export function setDragItems(data: DragData, ids: readonly number[]): void {
  const unique = withoutDuplicates(ids);
  fallbackIds = unique;
  const json = JSON.stringify(unique);
  data.effectAllowed = 'all';
  data.setData('text/plain', `${ITEM_IDS_TEXT_PREFIX}${json}`);
  try {
    data.setData(ITEM_IDS_DRAG_TYPE, json);
  } catch {
    // Some hosts refuse custom types; the text form and the page copy remain.
  }
}

/** Whether a hovering drag carries items; the data itself is unreadable before the drop. */
export function hasDragItems(data: Pick<DragData, 'types'> | null | undefined): boolean {
  const types = typesOf(data);
  if (types.includes(ITEM_IDS_DRAG_TYPE)) return true;
  return fallbackIds !== null && !carriesFiles(data);
}

/**
 * The dropped ids, or null when the drop carries none. Custom data that is
 * present but not a non-empty list of positive safe integers is refused
 * outright: it came from somewhere else, so the page copy does not stand in.
 */
export function readDragItems(
  data: (Pick<DragData, 'getData'> & Partial<Pick<DragData, 'types'>>) | null | undefined,
): number[] | null {
  let raw = '';
  try {
    raw = data?.getData(ITEM_IDS_DRAG_TYPE) ?? '';
  } catch {
    raw = '';
  }
  if (raw === '') return fallbackIds === null || carriesFiles(data) ? null : [...fallbackIds];
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!Array.isArray(parsed) || parsed.length === 0 || !parsed.every(isItemId)) return null;
  return withoutDuplicates(parsed);
}

/** Ends the drag under way; the sidebar calls it after every drop. */
export function clearDragItems(): void {
  fallbackIds = null;
}
