import type { AppStatus, LibraryItem, LibraryStats } from '../bridge';
import { zeroStats } from '../stores/libraryStore';

/** The selected ids in the order they were selected. */
export function selectedIdList(selectedIds: ReadonlySet<number>): number[] {
  return [...selectedIds];
}

/** The listed items that are selected, in list order. */
export function selectedListedItems(items: readonly LibraryItem[], selectedIds: ReadonlySet<number>): LibraryItem[] {
  return items.filter((item) => selectedIds.has(item.id));
}

export function firstSelectedListedItem(
  items: readonly LibraryItem[],
  selectedIds: ReadonlySet<number>,
): LibraryItem | null {
  return items.find((item) => selectedIds.has(item.id)) ?? null;
}

/** The counters to show; zero until the first status has arrived. */
export function statistics(bootstrap: AppStatus | null): LibraryStats {
  return bootstrap?.stats ?? zeroStats;
}
