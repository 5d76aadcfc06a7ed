// Placement and keyboard rules of the floating item menu, kept free of the DOM.
import type { LucideIcon } from 'lucide-react';

export interface ContextMenuEntry {
  /** Unique within the menu; the React key. */
  id: string;
  label: string;
  icon?: LucideIcon;
  /** Shown at the right for information only; the menu binds no shortcut. */
  shortcut?: string;
  disabled?: boolean;
  danger?: boolean;
  separatorBefore?: boolean;
  onSelect: () => void;
}

/** Least distance between the menu and any edge of the window. */
export const MENU_EDGE_MARGIN = 8;

export interface Size {
  width: number;
  height: number;
}

export interface MenuPosition {
  left: number;
  top: number;
}

function clampAxis(requested: number, menuExtent: number, windowExtent: number): number {
  // A point that is not a number (a synthetic event without coordinates) starts at the margin.
  const start = Number.isFinite(requested) ? requested : MENU_EDGE_MARGIN;
  return Math.max(MENU_EDGE_MARGIN, Math.min(start, windowExtent - menuExtent - MENU_EDGE_MARGIN));
}

/**
 * The top-left corner that keeps the whole menu inside the window with the
 * margin on every side; a menu larger than the window sticks to the top-left
 * margin, so its first entries stay reachable.
 */
export function clampMenuPosition(x: number, y: number, menu: Size, viewport: Size): MenuPosition {
  return {
    left: clampAxis(x, menu.width, viewport.width),
    top: clampAxis(y, menu.height, viewport.height),
  };
}

type EntryState = Pick<ContextMenuEntry, 'disabled'>;

/** Indexes of the entries that can be chosen, in display order. */
export function enabledIndexes(entries: readonly EntryState[]): number[] {
  const indexes: number[] = [];
  entries.forEach((entry, index) => {
    if (!entry.disabled) indexes.push(index);
  });
  return indexes;
}

/** The entry made active when the menu opens; null when every entry is disabled. */
export function firstEnabledIndex(entries: readonly EntryState[]): number | null {
  return enabledIndexes(entries)[0] ?? null;
}

export type MenuKeyAction =
  /** Make this entry the active one and focus it. */
  | { kind: 'focus'; index: number }
  | { kind: 'close' }
  /** The key belongs to the menu but has nothing to move to. */
  | { kind: 'none' };

/**
 * What a key pressed inside the open menu does; null leaves the key alone.
 * Every non-null answer has the key's default suppressed. Arrows wrap over the
 * enabled entries and jump to the first one when the active entry is not among
 * them; Home and End fall back to index 0 when nothing is enabled.
 */
export function menuKeyAction(key: string, entries: readonly EntryState[], activeIndex: number | null): MenuKeyAction | null {
  const enabled = enabledIndexes(entries);
  switch (key) {
    case 'ArrowDown':
    case 'ArrowUp': {
      const first = enabled[0];
      if (first === undefined) return { kind: 'none' };
      const position = activeIndex === null ? -1 : enabled.indexOf(activeIndex);
      if (position < 0) return { kind: 'focus', index: first };
      const step = key === 'ArrowDown' ? 1 : -1;
      const next = enabled[(position + step + enabled.length) % enabled.length] as number;
      return { kind: 'focus', index: next };
    }
    case 'Home':
      return { kind: 'focus', index: enabled[0] ?? 0 };
    case 'End':
      return { kind: 'focus', index: enabled[enabled.length - 1] ?? 0 };
    case 'Escape':
    case 'Tab':
      return { kind: 'close' };
    default:
      return null;
  }
}

/** Enter and Space choose the focused entry, like a click. */
export function isMenuChooseKey(key: string): boolean {
  return key === 'Enter' || key === ' ';
}

/**
 * Chooses an entry: a disabled or missing one does nothing; otherwise the menu
 * closes first, so whatever the entry opens (a dialog taking the focus) comes
 * after the menu has let go. Reports whether the entry ran.
 */
export function chooseMenuEntry(entry: ContextMenuEntry | undefined, onClose: () => void): boolean {
  if (entry === undefined || entry.disabled) return false;
  onClose();
  entry.onSelect();
  return true;
}

/** The entry index carried by a menu item element's `data-menu-index`, or null. */
export function menuIndexOf(attribute: string | null | undefined): number | null {
  if (attribute === null || attribute === undefined || !/^\d+$/.test(attribute)) return null;
  return Number(attribute);
}
