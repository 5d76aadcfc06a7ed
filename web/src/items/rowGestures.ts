// The row's event handlers, written against the few event fields they read so
// the order of reports (select first, then menu or drag) can be checked
// without a browser.
import type { LibraryItem } from '../bridge';
import { clearDragItems, setDragItems, type DragData } from './dragPayload';
import { isAvailable } from './itemKind';
import {
  contextMenuSelectsFirst,
  dragStartOf,
  opensOnDoubleClick,
  rowKeyAction,
  selectFlagsOf,
  selectOnlyFlags,
  spaceFlagsOf,
  toggleFlags,
  type ModifierKeys,
  type SelectFlags,
} from './rowModel';

export interface RowGestureCallbacks {
  onSelect: (id: number, flags: SelectFlags) => void;
  onEditItemTags: (id: number) => void;
  onFavoriteItem: (item: LibraryItem) => void;
  onCopyPath: (id: number) => void;
  onReveal: (id: number) => void;
  onOpen: (id: number) => void;
  /** x and y in window coordinates. */
  onContextMenu: (item: LibraryItem, x: number, y: number) => void;
}

export interface RowGestureInput extends RowGestureCallbacks {
  item: LibraryItem;
  /** The selection at the moment of the gesture: a row re-renders only when its own flag changes. */
  currentSelection: () => ReadonlySet<number>;
  openOnDoubleClick: boolean;
}

export interface StoppableEvent {
  stopPropagation(): void;
}

export interface RowKeyEvent extends ModifierKeys {
  key: string;
  /** Where the key was pressed; its box places a menu opened from the keyboard. */
  target: unknown;
  currentTarget: unknown;
  preventDefault(): void;
}

interface BoxedElement {
  getBoundingClientRect(): { left: number; bottom: number };
}

const hasBox = (target: unknown): target is BoxedElement =>
  typeof target === 'object' && target !== null && 'getBoundingClientRect' in target;

export interface PointerEvent {
  clientX: number;
  clientY: number;
  preventDefault(): void;
}

export interface ButtonEvent extends StoppableEvent {
  currentTarget: { getBoundingClientRect(): { right: number; bottom: number } };
}

export type RowAction = 'editTags' | 'copyPath' | 'reveal' | 'open' | 'favorite';

/** The row a click landed on, as far as the focus goes. */
export interface FocusableRow {
  focus(options?: { preventScroll?: boolean }): void;
  blur(): void;
  ownerDocument?: { activeElement: unknown } | null;
}

export interface RowClickEvent extends ModifierKeys {
  currentTarget?: FocusableRow | null;
}

export interface RowGestures {
  click: (event: RowClickEvent) => void;
  keyDown: (event: RowKeyEvent) => void;
  doubleClick: () => void;
  contextMenu: (event: PointerEvent) => void;
  dragStart: (event: { dataTransfer: DragData }) => void;
  dragEnd: () => void;
  checkboxChange: () => void;
  more: (event: ButtonEvent) => void;
  /** A row button: reports its action and keeps the click from the row. */
  action: (action: RowAction) => (event: StoppableEvent) => void;
}

export function rowGestures(input: RowGestureInput): RowGestures {
  const { item, currentSelection } = input;
  const available = isAvailable(item);
  const selectAloneUnlessSelected = () => {
    if (contextMenuSelectsFirst(item.id, currentSelection())) input.onSelect(item.id, selectOnlyFlags);
  };
  const report: Record<RowAction, () => void> = {
    editTags: () => input.onEditItemTags(item.id),
    copyPath: () => input.onCopyPath(item.id),
    // Disabled buttons send no click; the checks guard a stale render anyway.
    reveal: () => available && input.onReveal(item.id),
    open: () => available && input.onOpen(item.id),
    favorite: () => input.onFavoriteItem(item),
  };

  return {
    click: (event) => {
      // WebKit starts Tab from the spot clicked inside the row, so Shift+Tab
      // came back to the row itself; the row focused anew is where it starts.
      const row = event.currentTarget;
      if (row) {
        if (row.ownerDocument?.activeElement === row) row.blur();
        row.focus({ preventScroll: true });
      }
      input.onSelect(item.id, selectFlagsOf(event));
    },
    keyDown: (event) => {
      const action = rowKeyAction(event, available, event.target === event.currentTarget);
      if (action === null) return;
      // Also keeps the browser's own menu away from the keyboard's right click.
      event.preventDefault();
      if (action === 'open') input.onOpen(item.id);
      else if (action === 'toggle') input.onSelect(item.id, spaceFlagsOf(event));
      else {
        // Under the focused part of the row, where the user looks.
        const box = hasBox(event.target) ? event.target.getBoundingClientRect() : { left: 0, bottom: 0 };
        selectAloneUnlessSelected();
        input.onContextMenu(item, box.left, box.bottom);
      }
    },
    doubleClick: () => {
      if (opensOnDoubleClick(available, input.openOnDoubleClick)) input.onOpen(item.id);
    },
    contextMenu: (event) => {
      event.preventDefault();
      selectAloneUnlessSelected();
      input.onContextMenu(item, event.clientX, event.clientY);
    },
    dragStart: (event) => {
      const start = dragStartOf(item.id, currentSelection());
      if (start.selectFirst) input.onSelect(item.id, selectOnlyFlags);
      setDragItems(event.dataTransfer, start.ids);
    },
    dragEnd: () => clearDragItems(),
    checkboxChange: () => input.onSelect(item.id, toggleFlags),
    more: (event) => {
      event.stopPropagation();
      const box = event.currentTarget.getBoundingClientRect();
      input.onContextMenu(item, box.right, box.bottom);
    },
    action: (action) => (event) => {
      event.stopPropagation();
      report[action]();
    },
  };
}
