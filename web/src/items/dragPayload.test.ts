import { afterEach, describe, expect, it } from 'vitest';
import {
  clearDragItems,
  hasDragItems,
  ITEM_IDS_DRAG_TYPE,
  readDragItems,
  setDragItems,
  type DragData,
} from './dragPayload';

// A transfer that keeps what is set, like the browser's during a drag.
class Transfer implements DragData {
  effectAllowed = 'uninitialized';
  readonly store = new Map<string, string>();
  constructor(private readonly refused: ReadonlySet<string> = new Set()) {}
  get types(): string[] {
    return [...this.store.keys()];
  }
  setData(format: string, data: string): void {
    if (this.refused.has(format)) throw new DOMException('refused', 'NotSupportedError');
    this.store.set(format, data);
  }
  getData(format: string): string {
    return this.store.get(format) ?? '';
  }
}

// A transfer arriving from elsewhere, with the custom data already set.
const incoming = (custom: string | null): Transfer => {
  const transfer = new Transfer();
  if (custom !== null) transfer.store.set(ITEM_IDS_DRAG_TYPE, custom);
  return transfer;
};

afterEach(() => clearDragItems());

describe('setDragItems', () => {
  it('writes both forms without duplicates and allows every effect', () => {
    const transfer = new Transfer();
    setDragItems(transfer, [12, 7, 12]);
    expect(transfer.getData(ITEM_IDS_DRAG_TYPE)).toBe('[12,7]');
    expect(transfer.getData('text/plain')).toBe('korvane-items:[12,7]');
    expect(transfer.effectAllowed).toBe('all');
    expect(readDragItems(transfer)).toEqual([12, 7]);
  });

  it('survives a host that refuses the custom type: the page copy carries the drop', () => {
    const transfer = new Transfer(new Set([ITEM_IDS_DRAG_TYPE]));
    setDragItems(transfer, [3, 4]);
    expect(transfer.getData('text/plain')).toBe('korvane-items:[3,4]');
    expect(hasDragItems(transfer)).toBe(true);
    expect(readDragItems(transfer)).toEqual([3, 4]);
  });
});

describe('hasDragItems', () => {
  const cases: Array<[string, boolean, string[], boolean]> = [
    ['a drag of the page', true, ['text/plain'], true],
    ['the custom type from another page', false, ['text/plain', ITEM_IDS_DRAG_TYPE], true],
    ['files from the system', false, ['Files'], false],
    ['text from elsewhere', false, ['text/plain'], false],
  ];

  it.each(cases)('%s', (_, pageDrag, types, expected) => {
    if (pageDrag) setDragItems(new Transfer(), [1]);
    expect(hasDragItems({ types })).toBe(expected);
  });

  it('files from the system are not taken for a stale page drag', () => {
    setDragItems(new Transfer(), [1]);
    expect(hasDragItems({ types: ['Files'] })).toBe(false);
    expect(readDragItems({ types: ['Files'], getData: () => '' })).toBeNull();
  });

  it('after the drag is cleared, a bare transfer carries nothing', () => {
    setDragItems(new Transfer(), [1]);
    clearDragItems();
    expect(hasDragItems({ types: [] })).toBe(false);
    expect(hasDragItems(null)).toBe(false);
  });
});

describe('readDragItems', () => {
  const cases: Array<[string, string | null, number[] | null]> = [
    ['duplicates are dropped, first place kept', '[4,4,9]', [4, 9]],
    ['an empty array', '[]', null],
    ['zero is no id', '[0]', null],
    ['a negative id', '[-3]', null],
    ['a fraction', '[1.5]', null],
    ['a string element', '["3"]', null],
    ['an object', '{"ids":[1]}', null],
    ['a bare number', '5', null],
    ['not JSON', 'korvane-items:[1]', null],
    ['beyond the safe integers', '[9007199254740992]', null],
    ['the largest safe integer', '[9007199254740991]', [9007199254740991]],
  ];

  it.each(cases)('%s', (_, custom, expected) => {
    expect(readDragItems(incoming(custom))).toEqual(expected);
  });

  it('invalid custom data is refused even while a page drag is under way', () => {
    setDragItems(new Transfer(), [8]);
    expect(readDragItems(incoming('[0]'))).toBeNull();
  });

  it('without custom data it hands a copy of the page copy, or nothing', () => {
    expect(readDragItems(incoming(null))).toBeNull();
    setDragItems(new Transfer(), [5, 6]);
    const first = readDragItems(incoming(null));
    first?.push(99);
    expect(readDragItems(incoming(null))).toEqual([5, 6]);
    clearDragItems();
    expect(readDragItems(incoming(null))).toBeNull();
  });
});
