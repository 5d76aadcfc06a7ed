// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { createElement } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { ignoredGestures } from './gestureFixtures.testing';
import { libraryItem } from './itemFixtures.testing';
import { ItemGesturesContext } from './itemGestures';
import { ItemRow } from './ItemRow';

afterEach(cleanup);

const drawnActions = (row: HTMLElement) =>
  [...row.querySelectorAll('.item-row-action')].filter((button) => button.querySelector('svg') !== null).length;

describe('ItemRow action strip', () => {
  // The strip is transparent until the pointer or the focus is in the row;
  // from then on each of its five buttons shows its icon, and keeps it.
  it('draws the icons once the pointer or the focus reaches the row, and keeps them', () => {
    const reach: Array<[string, (row: HTMLElement) => void]> = [
      ['pointer', (row) => fireEvent.mouseEnter(row)],
      ['focus on the row', (row) => row.focus()],
      ['focus on one of its buttons', (row) => row.querySelector<HTMLElement>('.item-row-action')?.focus()],
    ];
    for (const [how, gesture] of reach) {
      const { container, unmount } = render(
        createElement(
          ItemGesturesContext,
          { value: ignoredGestures },
          createElement(ItemRow, {
            item: libraryItem(),
            selected: false,
            currentSelection: () => new Set<number>(),
            openOnDoubleClick: true,
            active: true,
          }),
        ),
      );
      const row = container.querySelector<HTMLElement>('[role="row"]');
      if (!row) throw new Error('no row');
      expect(row.querySelectorAll('.item-row-action').length, how).toBe(5);
      expect(drawnActions(row), how).toBe(0);
      act(() => gesture(row));
      expect(drawnActions(row), how).toBe(5);
      act(() => {
        fireEvent.mouseLeave(row);
        row.blur();
      });
      expect(drawnActions(row), how).toBe(5);
      unmount();
    }
  });
});
