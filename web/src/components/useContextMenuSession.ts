import { useCallback, useLayoutEffect, useRef, useState } from 'react';
import { clampMenuPosition, firstEnabledIndex, type ContextMenuEntry, type MenuPosition } from './contextMenuModel';

export interface ContextMenuSessionOptions {
  open: boolean;
  x: number;
  y: number;
  items: readonly ContextMenuEntry[];
  onClose: () => void;
}

export interface ContextMenuSession {
  /** Ref callback for the menu element. */
  attach: (menu: HTMLElement | null) => void;
  /** Where the menu's top-left corner goes, kept inside the window. */
  position: MenuPosition;
  /** The entry that is the tab stop and shows highlighted; null when none. */
  activeIndex: number | null;
  /** Makes an entry active without moving the focus (the entry got it already). */
  markActive: (index: number) => void;
  /** Makes an entry active and moves the focus to it. */
  activate: (index: number) => void;
}

/**
 * The life of one opening of the item menu: its placement, the active entry
 * and focus, and the outside events that close it. A new point counts as a new
 * opening, since a right click on another row while the menu is open may reach
 * the menu without it ever being closed in between.
 */
export function useContextMenuSession({ open, x, y, items, onClose }: ContextMenuSessionOptions): ContextMenuSession {
  const [menu, setMenu] = useState<HTMLElement | null>(null);
  // The last position survives closing; every opening measures it again before paint.
  const [position, setPosition] = useState<MenuPosition>({ left: x, top: y });
  const [activeIndex, setActiveIndex] = useState<number | null>(null);
  const latest = useRef({ items, onClose });
  useLayoutEffect(() => {
    latest.current = { items, onClose };
  });

  const focusEntry = useCallback(
    (index: number) => {
      menu?.querySelector<HTMLElement>(`[data-menu-index="${index}"]`)?.focus();
    },
    [menu],
  );

  const entryCount = items.length;
  useLayoutEffect(() => {
    if (!open || menu === null) return;
    const view = menu.ownerDocument.defaultView ?? window;
    // offsetWidth ignores the entry animation's scale, which would make the menu look smaller than it rests.
    const next = clampMenuPosition(x, y, { width: menu.offsetWidth, height: menu.offsetHeight }, { width: view.innerWidth, height: view.innerHeight });
    setPosition((current) => (current.left === next.left && current.top === next.top ? current : next));
  }, [open, menu, x, y, entryCount]);

  useLayoutEffect(() => {
    if (!open || menu === null) return undefined;
    const ownerDocument = menu.ownerDocument;
    const view = ownerDocument.defaultView ?? window;
    const focused = ownerDocument.activeElement;
    const previous = focused instanceof view.HTMLElement ? focused : null;

    const first = firstEnabledIndex(latest.current.items);
    setActiveIndex(first);
    // The entry is focused once the menu stands at its place.
    const frame = view.requestAnimationFrame(() => {
      if (first !== null) focusEntry(first);
    });

    const close = () => latest.current.onClose();
    // Capture: the menu closes before the press reaches whatever it lands on.
    const onPointerDown = (event: Event) => {
      const target = event.target;
      if (!(target instanceof view.Node) || !menu.contains(target)) close();
    };
    ownerDocument.addEventListener('pointerdown', onPointerDown, true);
    view.addEventListener('blur', close);
    view.addEventListener('resize', close);
    return () => {
      view.cancelAnimationFrame(frame);
      ownerDocument.removeEventListener('pointerdown', onPointerDown, true);
      view.removeEventListener('blur', close);
      view.removeEventListener('resize', close);
      if (previous !== null && previous.isConnected) previous.focus();
    };
  }, [open, menu, x, y, focusEntry]);

  const activate = useCallback(
    (index: number) => {
      setActiveIndex(index);
      focusEntry(index);
    },
    [focusEntry],
  );

  return { attach: setMenu, position, activeIndex, markActive: setActiveIndex, activate };
}
