import { afterEach, describe, expect, it } from 'vitest';
import { clearDragItems, ITEM_IDS_DRAG_TYPE, setDragItems } from '../items/dragPayload';
import { dropRowHandlers, itemDragPayload, leavesRow, markAfterLeave, type DropRowKind, type RowDragEvent } from './dropTarget';

/** A transfer holding the given data, as the host hands it to the page. */
function transfer(data: Record<string, string> = {}) {
  const store = new Map(Object.entries(data));
  return {
    effectAllowed: 'none',
    dropEffect: 'none',
    get types() {
      return [...store.keys()];
    },
    setData: (format: string, value: string) => void store.set(format, value),
    getData: (format: string) => store.get(format) ?? '',
  };
}

/** A row element: contains itself and the listed children. */
function rowElement(...children: object[]) {
  const row = { contains: (node: unknown) => node === row || children.includes(node as object) };
  return row;
}

function dragEvent(dataTransfer: ReturnType<typeof transfer> | null, currentTarget: unknown = null, relatedTarget: unknown = null) {
  const event = {
    dataTransfer: dataTransfer as unknown as DataTransfer | null,
    currentTarget,
    relatedTarget,
    prevented: false,
    preventDefault() {
      event.prevented = true;
    },
  };
  return event satisfies RowDragEvent;
}

function rowUnderTest(kind: DropRowKind, id: number, startMark: number | null = null) {
  let mark = startMark;
  const dropped: number[][] = [];
  const handlers = dropRowHandlers({
    kind,
    id,
    access: itemDragPayload,
    setMark: (update) => {
      mark = update(mark);
    },
    onDropIds: (ids) => dropped.push(ids),
  });
  return { handlers, dropped, mark: () => mark };
}

afterEach(() => clearDragItems());

describe('hover', () => {
  it.each<[DropRowKind, string]>([
    ['folder', 'move'],
    ['tag', 'link'],
  ])('a %s row accepts a list drag with the %s effect and marks itself', (kind, effect) => {
    const data = transfer();
    setDragItems(data, [4, 9]);
    const row = rowUnderTest(kind, 7);
    const enter = dragEvent(data);
    row.handlers.onDragEnter(enter);
    const over = dragEvent(data);
    row.handlers.onDragOver(over);
    expect([enter.prevented, over.prevented, data.dropEffect, row.mark()]).toEqual([true, true, effect, 7]);
  });

  it('a drag from outside the list is not accepted', () => {
    const data = transfer({ Files: '' });
    const row = rowUnderTest('folder', 7);
    const enter = dragEvent(data);
    const over = dragEvent(data);
    row.handlers.onDragEnter(enter);
    row.handlers.onDragOver(over);
    expect([enter.prevented, over.prevented, data.dropEffect, row.mark()]).toEqual([false, false, 'none', null]);
  });

  it('the custom type alone is enough while hovering', () => {
    const data = transfer({ [ITEM_IDS_DRAG_TYPE]: '[1]' });
    const row = rowUnderTest('tag', 3);
    row.handlers.onDragEnter(dragEvent(data));
    expect(row.mark()).toBe(3);
  });
});

describe('leave', () => {
  const icon = {};
  const elsewhere = {};
  it.each<[string, unknown, number | null]>([
    ['onto the row own icon keeps the mark', icon, 7],
    ['out of the row clears it', elsewhere, null],
    ['out of the window clears it', null, null],
  ])('%s', (_name, next, expected) => {
    const row = rowUnderTest('folder', 7, 7);
    row.handlers.onDragLeave(dragEvent(transfer(), rowElement(icon), next));
    expect(row.mark()).toBe(expected);
  });

  it('leaving a row after the next one was entered keeps the next mark', () => {
    // Enter on the new row fires before leave on the old one.
    expect(markAfterLeave(8, 7)).toBe(8);
    expect(markAfterLeave(7, 7)).toBeNull();
    expect(markAfterLeave(null, 7)).toBeNull();
  });

  it.each<[unknown, boolean]>([
    [null, true],
    [undefined, true],
  ])('leavesRow without a next element (%j) → %s', (next, expected) => {
    expect(leavesRow(rowElement(), next)).toBe(expected);
  });
});

describe('drop', () => {
  it.each<[string, Record<string, string>, number[] | null, number[][]]>([
    ['custom type read', { [ITEM_IDS_DRAG_TYPE]: '[4,4,9]' }, null, [[4, 9]]],
    ['page copy when the host lost the type', {}, [5, 6], [[5, 6]]],
    ['invalid payload reports nothing', { [ITEM_IDS_DRAG_TYPE]: '[0]' }, [5], []],
    ['not JSON reports nothing', { [ITEM_IDS_DRAG_TYPE]: '[1' }, null, []],
    ['nothing at all reports nothing', {}, null, []],
  ])('%s, and the page copy is emptied', (_name, data, pageCopy, reported) => {
    if (pageCopy !== null) setDragItems(transfer(), pageCopy);
    const row = rowUnderTest('tag', 2, 2);
    const drop = dragEvent(transfer(data));
    row.handlers.onDrop(drop);
    expect([drop.prevented, row.mark(), row.dropped]).toEqual([true, null, reported]);
    // The copy is gone: a later drop with no data reads nothing.
    expect(itemDragPayload.readDragItems(transfer() as unknown as DataTransfer)).toBeNull();
  });

  it('empties the page copy even when reading throws', () => {
    let cleared = false;
    const handlers = dropRowHandlers({
      kind: 'folder',
      id: 1,
      access: {
        hasDragItems: () => true,
        readDragItems: () => {
          throw new Error('host refused');
        },
        clearDragItems: () => {
          cleared = true;
        },
      },
      setMark: () => {},
      onDropIds: () => {},
    });
    expect(() => handlers.onDrop(dragEvent(transfer()))).toThrow('host refused');
    expect(cleared).toBe(true);
  });
});
