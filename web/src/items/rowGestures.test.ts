import { afterEach, describe, expect, it } from 'vitest';
import type { LibraryItem } from '../bridge';
import { clearDragItems, hasDragItems, ITEM_IDS_DRAG_TYPE, readDragItems, type DragData } from './dragPayload';
import { libraryItem } from './itemFixtures.testing';
import { rowGestures, type RowAction, type RowGestureInput } from './rowGestures';

type Report = [string, ...unknown[]];

function recorder(item: LibraryItem, selected: number[] = [], openOnDoubleClick = true) {
  const reports: Report[] = [];
  const input: RowGestureInput = {
    item,
    currentSelection: () => new Set(selected),
    openOnDoubleClick,
    onSelect: (id, flags) => reports.push(['select', id, flags.toggle, flags.range]),
    onEditItemTags: (id) => reports.push(['editTags', id]),
    onFavoriteItem: (it) => reports.push(['favorite', it.id]),
    onCopyPath: (id) => reports.push(['copyPath', id]),
    onReveal: (id) => reports.push(['reveal', id]),
    onOpen: (id) => reports.push(['open', id]),
    onContextMenu: (it, x, y) => reports.push(['menu', it.id, x, y]),
  };
  return { on: rowGestures(input), reports };
}

// Records what an event had done to it.
function event<T extends object>(fields: T) {
  const done: string[] = [];
  return {
    done,
    event: {
      ctrlKey: false,
      metaKey: false,
      shiftKey: false,
      ...fields,
      preventDefault: () => done.push('preventDefault'),
      stopPropagation: () => done.push('stopPropagation'),
    },
  };
}

class Transfer implements DragData {
  effectAllowed = 'uninitialized';
  readonly store = new Map<string, string>();
  get types() {
    return [...this.store.keys()];
  }
  setData(format: string, data: string) {
    this.store.set(format, data);
  }
  getData(format: string) {
    return this.store.get(format) ?? '';
  }
}

const available = libraryItem({ id: 7 });
const missing = libraryItem({ id: 8, status: 'missing' });
const row = {};

afterEach(() => clearDragItems());

describe('row keys', () => {
  const cases: Array<[string, LibraryItem, string, boolean, Report[], boolean]> = [
    ['Enter opens an available item', available, 'Enter', true, [['open', 7]], true],
    ['Enter on a button inside is the button\u2019s: the row neither opens nor takes the key', available, 'Enter', false, [], false],
    ['Enter on a missing item does nothing and leaves the key alone', missing, 'Enter', true, [], false],
    ['Space on the row toggles its selection', available, ' ', true, [['select', 7, true, false]], true],
    ['Space on a missing row still toggles', missing, ' ', true, [['select', 8, true, false]], true],
    ['Space on a button inside presses the button', available, ' ', false, [], false],
  ];
  it.each(cases)('%s', (_, item, key, fromRow, expected, prevented) => {
    const { on, reports } = recorder(item);
    const { event: keyEvent, done } = event({ key, target: fromRow ? row : {}, currentTarget: row });
    on.keyDown(keyEvent);
    expect(reports).toEqual(expected);
    expect(done.includes('preventDefault')).toBe(prevented);
  });

  // The keyboard's right click: the menu opens under the focused part of the row.
  const boxed = { getBoundingClientRect: () => ({ left: 30, bottom: 90, right: 200, top: 50 }) };
  it.each([
    ['Shift+F10 on an unselected row selects it alone, then opens its menu', { key: 'F10', shiftKey: true }, [], true,
      [['select', 7, false, false], ['menu', 7, 30, 90]]],
    ['the Menu key on a selected row keeps the selection', { key: 'ContextMenu' }, [7, 3], true, [['menu', 7, 30, 90]]],
    ['the Menu key on a button inside opens the row\u2019s menu too', { key: 'ContextMenu' }, [7], false, [['menu', 7, 30, 90]]],
    ['F10 without Shift is no menu key', { key: 'F10' }, [], true, []],
  ])('%s', (_, keys, selected, fromRow, expected) => {
    const { on, reports } = recorder(available, selected);
    const target = fromRow ? boxed : { ...boxed };
    const { event: keyEvent, done } = event({ ...keys, target, currentTarget: boxed });
    on.keyDown(keyEvent);
    expect(reports).toEqual(expected);
    expect(done.includes('preventDefault')).toBe(expected.length > 0);
  });

  it('Shift+Space extends like a Shift click', () => {
    const { on, reports } = recorder(available);
    on.keyDown(event({ key: ' ', shiftKey: true, target: row, currentTarget: row }).event);
    expect(reports).toEqual([['select', 7, false, true]]);
  });
});

describe('pointer gestures', () => {
  it.each([
    ['available with the setting', available, true, [['open', 7]]],
    ['setting off', available, false, []],
    ['missing item', missing, true, []],
  ])('double click: %s', (_, item, setting, expected) => {
    const { on, reports } = recorder(item, [], setting);
    on.doubleClick();
    expect(reports).toEqual(expected);
  });

  it.each([
    ['an unselected row is selected alone before the menu', available, [3, 4], [['select', 7, false, false], ['menu', 7, 40, 50]]],
    ['a selected row keeps the selection', available, [3, 7], [['menu', 7, 40, 50]]],
    ['a missing item still opens the menu', missing, [8], [['menu', 8, 40, 50]]],
  ])('right click: %s', (_, item, selected, expected) => {
    const { on, reports } = recorder(item, selected);
    const { event: pointer, done } = event({ clientX: 40, clientY: 50 });
    on.contextMenu(pointer);
    expect(reports).toEqual(expected);
    expect(done).toContain('preventDefault');
  });

  it('the more button places the menu at its bottom right corner, without selecting', () => {
    const { on, reports } = recorder(missing);
    const { event: click, done } = event({
      currentTarget: { getBoundingClientRect: () => ({ right: 300, bottom: 120 }) },
    });
    on.more(click);
    expect(reports).toEqual([['menu', 8, 300, 120]]);
    expect(done).toEqual(['stopPropagation']);
  });

  it('the checkbox toggles', () => {
    const { on, reports } = recorder(available, [7]);
    on.checkboxChange();
    expect(reports).toEqual([['select', 7, true, false]]);
  });

  const actions: Array<[RowAction, LibraryItem, Report[]]> = [
    ['editTags', missing, [['editTags', 8]]],
    ['copyPath', missing, [['copyPath', 8]]],
    ['favorite', missing, [['favorite', 8]]],
    ['reveal', available, [['reveal', 7]]],
    ['open', available, [['open', 7]]],
    ['reveal', missing, []],
    ['open', missing, []],
  ];
  it.each(actions)('button %s on item %#', (action, item, expected) => {
    const { on, reports } = recorder(item);
    const { event: click, done } = event({});
    on.action(action)(click);
    expect(reports).toEqual(expected);
    expect(done).toEqual(['stopPropagation']);
  });
});

describe('dragging rows', () => {
  it('an unselected row while three others are selected: selected alone, carries itself', () => {
    const { on, reports } = recorder(available, [1, 2, 3]);
    const transfer = new Transfer();
    on.dragStart({ dataTransfer: transfer });
    expect(reports).toEqual([['select', 7, false, false]]);
    expect(transfer.getData(ITEM_IDS_DRAG_TYPE)).toBe('[7]');
  });

  it('a selected row carries the whole selection in its order, selection unchanged', () => {
    const { on, reports } = recorder(available, [3, 7, 1]);
    const transfer = new Transfer();
    on.dragStart({ dataTransfer: transfer });
    expect(reports).toEqual([]);
    expect(transfer.getData('text/plain')).toBe('korvane-items:[3,7,1]');
    expect(transfer.effectAllowed).toBe('all');
  });

  it('drag end forgets the page copy', () => {
    const { on } = recorder(available);
    on.dragStart({ dataTransfer: new Transfer() });
    expect(hasDragItems({ types: [] })).toBe(true);
    on.dragEnd();
    expect(hasDragItems({ types: [] })).toBe(false);
    expect(readDragItems({ getData: () => '' })).toBeNull();
  });
});
