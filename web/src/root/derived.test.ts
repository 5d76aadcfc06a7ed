import { describe, expect, it } from 'vitest';
import { item, status } from '../stores/testSupport';
import { firstSelectedListedItem, selectedIdList, selectedListedItems, statistics } from './derived';

describe('values derived from the stores', () => {
  const listed = [item(1), item(2), item(3), item(4)];

  const cases: [string, number[], number[], number[], number | null][] = [
    ['ids keep selection order, items keep list order', [3, 1], [3, 1], [1, 3], 1],
    ['ids not listed are selected but not listed', [9, 2], [9, 2], [2], 2],
    ['nothing selected', [], [], [], null],
  ];
  it.each(cases)('%s', (_name, selected, ids, itemIds, first) => {
    const selection = new Set(selected);
    expect(selectedIdList(selection)).toEqual(ids);
    expect(selectedListedItems(listed, selection).map((listedItem) => listedItem.id)).toEqual(itemIds);
    expect(firstSelectedListedItem(listed, selection)?.id ?? null).toBe(first);
  });

  it('statistics are zero until a status has arrived', () => {
    expect(statistics(null)).toEqual({ totalItems: 0, untaggedItems: 0, favoriteItems: 0, missingItems: 0, totalTags: 0 });
    expect(statistics(status()).totalItems).toBe(3);
  });
});
