import { describe, expect, it } from 'vitest';
import { editTagsOfRow, hasMorePages, type RowSelectFlags } from './itemListCallbacks';

describe('edit tags on a row', () => {
  const cases: [string, number[], number, [number, RowSelectFlags][]][] = [
    ['an unselected row while two others are selected becomes the selection alone', [1, 2], 3, [[3, { toggle: false, range: false }]]],
    ['an unselected row without selection becomes the selection', [], 3, [[3, { toggle: false, range: false }]]],
    ['a selected row keeps the whole selection', [1, 2, 3], 2, []],
  ];
  it.each(cases)('%s, then the dialog opens', (_name, selected, row, expectedSelects) => {
    const calls: string[] = [];
    const selects: [number, RowSelectFlags][] = [];
    const editTags = editTagsOfRow({
      currentSelection: () => new Set(selected),
      onSelect: (id, flags) => {
        calls.push('select');
        selects.push([id, flags]);
      },
      onEditSelectedTags: () => calls.push('edit'),
    });
    editTags(row);
    expect(selects).toEqual(expectedSelects);
    // The selection must be settled before the dialog reads it.
    expect(calls).toEqual([...expectedSelects.map(() => 'select'), 'edit']);
  });
});

describe('more pages', () => {
  it.each<[string | null, boolean]>([
    [null, false],
    ['100', true],
    ['', true],
  ])('the cursor %j promises more: %s', (cursor, expected) => {
    expect(hasMorePages(cursor)).toBe(expected);
  });
});
