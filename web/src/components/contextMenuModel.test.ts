import { describe, expect, it } from 'vitest';
import {
  chooseMenuEntry,
  clampMenuPosition,
  firstEnabledIndex,
  menuIndexOf,
  menuKeyAction,
  isMenuChooseKey,
  type ContextMenuEntry,
  type MenuKeyAction,
  type MenuPosition,
  type Size,
} from './contextMenuModel';

const appWindow: Size = { width: 1240, height: 820 };
const menu: Size = { width: 224, height: 320 };

describe('menu placement inside the window', () => {
  it.each<[string, number, number, Size, Size, MenuPosition]>([
    ['a point with room on every side is kept', 300, 200, menu, appWindow, { left: 300, top: 200 }],
    ['near the right edge it shifts left to keep 8 px', 1200, 200, menu, appWindow, { left: 1008, top: 200 }],
    ['near the top edge it moves down to 8 px', 300, 5, menu, appWindow, { left: 300, top: 8 }],
    ['near the bottom edge it moves up', 300, 700, menu, appWindow, { left: 300, top: 492 }],
    ['near the left edge it moves right to 8 px', 0, 200, menu, appWindow, { left: 8, top: 200 }],
    ['in the bottom-right corner both axes shift', 1239, 819, menu, appWindow, { left: 1008, top: 492 }],
    ['exactly at the last fitting point it stays', 1008, 492, menu, appWindow, { left: 1008, top: 492 }],
    ['negative coordinates go to the margin', -40, -3, menu, appWindow, { left: 8, top: 8 }],
    ['a menu taller than the window sticks to the top margin', 300, 400, { width: 224, height: 900 }, appWindow, { left: 300, top: 8 }],
    ['a menu wider than the window sticks to the left margin', 600, 200, { width: 1300, height: 320 }, appWindow, { left: 8, top: 200 }],
    ['a point that is not a number starts at the margin', Number.NaN, Number.POSITIVE_INFINITY, menu, appWindow, { left: 8, top: 8 }],
  ])('%s', (_case, x, y, menuSize, windowSize, expected) => {
    expect(clampMenuPosition(x, y, menuSize, windowSize)).toEqual(expected);
  });
});

// d = disabled, e = enabled
const entries = (pattern: string) => [...pattern].map((flag) => ({ disabled: flag === 'd' }));

describe('active entry when the menu opens', () => {
  it.each([
    ['eee', 0],
    ['dde', 2],
    ['ddd', null],
    ['', null],
  ] as const)('%s: %s', (pattern, expected) => {
    expect(firstEnabledIndex(entries(pattern))).toBe(expected);
  });
});

describe('keys on the open menu', () => {
  const focus = (index: number): MenuKeyAction => ({ kind: 'focus', index });
  const close: MenuKeyAction = { kind: 'close' };
  it.each<[string, string, number | null, MenuKeyAction | null]>([
    // pattern, key, active index, expected
    ['eeee', 'ArrowDown', 0, focus(1)],
    ['eeee', 'ArrowDown', 3, focus(0)],
    ['eeee', 'ArrowUp', 0, focus(3)],
    ['eeee', 'ArrowUp', 2, focus(1)],
    ['edde', 'ArrowDown', 0, focus(3)],
    ['edde', 'ArrowUp', 3, focus(0)],
    ['ddeede', 'ArrowUp', 2, focus(5)],
    ['ddeede', 'ArrowDown', 5, focus(2)],
    ['ddeede', 'End', 2, focus(5)],
    ['ddeede', 'Home', 5, focus(2)],
    ['ddeee', 'ArrowDown', null, focus(2)],
    ['ddeee', 'ArrowUp', null, focus(2)],
    ['ddeee', 'ArrowUp', 0, focus(2)],
    ['eeed', 'ArrowDown', 3, focus(0)],
    ['ede', 'ArrowDown', 0, focus(2)],
    ['e', 'ArrowDown', 0, focus(0)],
    ['e', 'ArrowUp', 0, focus(0)],
    ['ddd', 'ArrowDown', null, { kind: 'none' }],
    ['ddd', 'ArrowUp', null, { kind: 'none' }],
    ['ddd', 'Home', null, focus(0)],
    ['ddd', 'End', null, focus(0)],
    ['eee', 'Escape', 1, close],
    ['eee', 'Tab', 1, close],
    ['eee', 'Enter', 1, null],
    ['eee', ' ', 1, null],
    ['eee', 'ArrowLeft', 1, null],
    ['eee', 'x', 1, null],
  ])('%s, %s from %s', (pattern, key, active, expected) => {
    expect(menuKeyAction(key, entries(pattern), active)).toEqual(expected);
  });

  it('walks the way the user would: opened with two disabled entries, Up wraps, End then Down wraps', () => {
    const list = entries('ddeede');
    let active = firstEnabledIndex(list);
    expect(active).toBe(2);
    const press = (key: string) => {
      const action = menuKeyAction(key, list, active);
      if (action?.kind === 'focus') active = action.index;
    };
    press('ArrowUp');
    expect(active).toBe(5);
    press('Home');
    press('End');
    press('ArrowDown');
    expect(active).toBe(2);
  });

  it.each([
    ['Enter', true],
    [' ', true],
    ['Spacebar', false],
    ['Tab', false],
  ])('%j chooses the entry: %s', (key, expected) => {
    expect(isMenuChooseKey(key)).toBe(expected);
  });
});

describe('choosing an entry', () => {
  function recordedEntry(calls: string[], disabled: boolean): ContextMenuEntry {
    return { id: 'open', label: 'Ouvrir', disabled, onSelect: () => calls.push('select') };
  }

  it.each([
    ['an enabled entry closes the menu, then runs', false, true, ['close', 'select']],
    ['a disabled entry does nothing', true, false, []],
  ] as const)('%s', (_case, disabled, ran, expectedCalls) => {
    const calls: string[] = [];
    expect(chooseMenuEntry(recordedEntry(calls, disabled), () => calls.push('close'))).toBe(ran);
    expect(calls).toEqual(expectedCalls);
  });

  it('an index past the list does nothing', () => {
    const calls: string[] = [];
    expect(chooseMenuEntry(undefined, () => calls.push('close'))).toBe(false);
    expect(calls).toEqual([]);
  });
});

describe('entry index attribute', () => {
  it.each([
    ['0', 0],
    ['12', 12],
    [null, null],
    [undefined, null],
    ['', null],
    ['-1', null],
    ['1.5', null],
    ['x', null],
  ] as const)('%j reads %s', (attribute, expected) => {
    expect(menuIndexOf(attribute)).toBe(expected);
  });
});
