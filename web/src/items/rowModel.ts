// The decisions behind a row's gestures and texts, kept apart from the markup.
import type { LibraryItem, TagSummary } from '../bridge';
import type { Translate } from '../i18n';
import { formatSize } from './formatSize';
import { itemStatusBadge } from './itemKind';

export interface SelectFlags {
  /** Ctrl or Meta: add or remove this row. */
  toggle: boolean;
  /** Shift: the run from the selection's anchor to this row. */
  range: boolean;
}

export const selectOnlyFlags: Readonly<SelectFlags> = Object.freeze({ toggle: false, range: false });
export const toggleFlags: Readonly<SelectFlags> = Object.freeze({ toggle: true, range: false });

export interface ModifierKeys {
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

export function selectFlagsOf(keys: ModifierKeys): SelectFlags {
  return { toggle: keys.ctrlKey || keys.metaKey, range: keys.shiftKey };
}

export type RowKeyAction = 'toggle' | 'open' | 'menu' | null;

/** Shift+F10 or the Menu key: the keyboard's right click. */
export function isMenuKey(keys: { key: string; shiftKey: boolean }): boolean {
  return keys.key === 'ContextMenu' || (keys.key === 'F10' && keys.shiftKey);
}

/**
 * What a key pressed on the row, or on a control inside it, does. Enter opens
 * an available item and Space toggles the row's selection only from the row
 * itself: taken from a button they would do something else than that button
 * says. The menu keys open the row's menu from anywhere in it, as a right
 * click there does.
 */
export function rowKeyAction(keys: { key: string; shiftKey: boolean }, available: boolean, fromRow: boolean): RowKeyAction {
  if (isMenuKey(keys)) return 'menu';
  if (!fromRow) return null;
  if (keys.key === 'Enter') return available ? 'open' : null;
  if (keys.key === ' ' || keys.key === 'Spacebar') return 'toggle';
  return null;
}

/** Space on a row: Shift takes the run up to it as Shift+click does; otherwise the row alone is toggled. */
export function spaceFlagsOf(keys: ModifierKeys): SelectFlags {
  return keys.shiftKey ? { toggle: false, range: true } : toggleFlags;
}

export interface ListMove {
  /** The row that takes the focus. */
  id: number;
  /** What the move does to the selection: follows the focus, extends up to it, or stays. */
  selection: 'only' | 'range' | 'keep';
}

/**
 * An arrow, Home or End key on the list: the row it moves to among the listed
 * ids and what it does to the selection (Shift extends, Ctrl or Meta only
 * moves the focus). Null for any other key, or when the focus is on no listed row.
 */
export function listMoveOf(keys: ModifierKeys & { key: string }, ids: readonly number[], focusedId: number): ListMove | null {
  const at = ids.indexOf(focusedId);
  if (at < 0) return null;
  const last = ids.length - 1;
  const to = { ArrowDown: Math.min(at + 1, last), ArrowUp: Math.max(at - 1, 0), Home: 0, End: last }[keys.key];
  if (to === undefined) return null;
  const selection = keys.ctrlKey || keys.metaKey ? 'keep' : keys.shiftKey ? 'range' : 'only';
  return { id: ids[to] as number, selection };
}

export function opensOnDoubleClick(available: boolean, openOnDoubleClick: boolean): boolean {
  return available && openOnDoubleClick;
}

export interface DragStart {
  /** An unselected row first becomes the whole selection. */
  selectFirst: boolean;
  ids: number[];
}

/** A selected row carries the whole selection, in its order; any other row only itself. */
export function dragStartOf(id: number, selectedIds: ReadonlySet<number>): DragStart {
  if (selectedIds.has(id)) return { selectFirst: false, ids: [...selectedIds] };
  return { selectFirst: true, ids: [id] };
}

/** A right click on an unselected row selects it alone before the menu opens. */
export function contextMenuSelectsFirst(id: number, selectedIds: ReadonlySet<number>): boolean {
  return !selectedIds.has(id);
}

export interface TagChips {
  shown: TagSummary[];
  /** How many tags are left out, shown as "+n"; 0 shows nothing. */
  hidden: number;
}

export const tagChipLimit = (compact: boolean): number => (compact ? 2 : 3);

export function tagChipsOf(tags: readonly TagSummary[], compact: boolean): TagChips {
  const limit = tagChipLimit(compact);
  return { shown: tags.slice(0, limit), hidden: Math.max(0, tags.length - limit) };
}

/** Line 2 of the row: the parent folder, then the size when there is one. */
export function secondaryLine(item: Pick<LibraryItem, 'parentPath' | 'sizeBytes'>, locale?: string): string {
  const size = formatSize(item.sizeBytes, locale);
  return size === null ? item.parentPath : `${item.parentPath} · ${size}`;
}

/**
 * What a screen reader reads after a row's name: its kind, its folder, its
 * size, its tags and, when they apply, its state and the favourite mark.
 */
export function rowDescription(t: Translate, language: string, item: LibraryItem): string {
  const kind =
    item.itemKind === 'folder'
      ? t('item.kind.folder')
      : item.extension
        ? t('item.kind.fileOf', { extension: item.extension.toUpperCase() })
        : t('item.kind.file');
  const badge = itemStatusBadge(item);
  const parts = [
    kind,
    item.parentPath,
    formatSize(item.sizeBytes, language),
    item.tags.length > 0 ? t('item.tagList', { names: item.tags.map((tag) => tag.name).join(', ') }) : null,
    badge ? t(badge.labelKey) : null,
    item.isFavorite ? t('library.favorites') : null,
  ];
  return parts.filter((part) => part !== null && part !== '').join(' · ');
}

export interface RowLabels {
  checkbox: string;
  grip: string;
  editTags: string;
  copyPath: string;
  reveal: string;
  more: string;
  open: string;
  favorite: string;
}

// The menu's own label is the same word in both languages.
const actionsWord = 'Actions';

/** Each action names the item it acts on, so a screen reader tells the rows apart. */
export function rowLabels(t: Translate, name: string): RowLabels {
  const about = (label: string) => `${label} — ${name}`;
  return {
    checkbox: name,
    grip: t('item.dragToFolder'),
    editTags: about(t('item.editTags')),
    copyPath: about(t('item.copyPath')),
    reveal: about(t('item.reveal')),
    more: about(actionsWord),
    open: t('item.open'),
    favorite: about(t('library.favorites')),
  };
}

export type ListContent = 'error' | 'empty' | 'rows';
export type ListFooter = 'loading' | 'loadMore' | null;

/** An error shows only while nothing is listed: rows already shown stay. */
export function listContentOf(state: { error: unknown; loading: boolean; itemCount: number }): ListContent {
  if (state.itemCount > 0) return 'rows';
  if (state.error !== null && state.error !== undefined) return 'error';
  return state.loading ? 'rows' : 'empty';
}

export function listFooterOf(state: { loading: boolean; hasMore: boolean }): ListFooter {
  if (state.loading) return 'loading';
  return state.hasMore ? 'loadMore' : null;
}
