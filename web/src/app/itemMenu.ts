// The menu opened on one item of the list.
import { Copy, FolderInput, FolderOpen, Heart, Link, RefreshCw, SquareArrowOutUpRight, Tag, Trash2 } from 'lucide-react';
import type { LibraryItem } from '../bridge';
import type { ContextMenuEntry } from '../components';
import type { Translate } from '../i18n';

/** The menu's label when the item has no name to show. */
export const ITEM_MENU_FALLBACK_LABEL = 'Actions';

/** What the entries do; the root passes its actions and store calls. */
export interface ItemMenuActions {
  openEntry: (itemId: number) => void;
  reveal: (itemId: number) => void;
  copyPath: (itemId: number) => void;
  selectOnly: (itemId: number) => void;
  openDialog: (name: 'assignTags' | 'assignFolder') => void;
  toggleFavorites: (items: LibraryItem[]) => void;
  refreshOneItem: (itemId: number) => void;
  relink: (itemId: number) => void;
  removeIds: (itemIds: number[]) => void;
}

export function itemMenuLabel(item: Pick<LibraryItem, 'name'>): string {
  return item.name.trim() === '' ? ITEM_MENU_FALLBACK_LABEL : item.name;
}

/**
 * Entries in display order. `selectedIds` in selection order: removing an
 * item that is part of the selection removes the whole selection.
 */
export function buildItemMenuEntries(
  item: LibraryItem,
  selectedIds: readonly number[],
  t: Translate,
  actions: ItemMenuActions,
): ContextMenuEntry[] {
  const available = item.status === 'available';
  const isSelected = selectedIds.includes(item.id);
  // Tags and folders act on the selection, so the item must be part of it.
  const withItemSelected = (name: 'assignTags' | 'assignFolder') => () => {
    if (!isSelected) actions.selectOnly(item.id);
    actions.openDialog(name);
  };
  return [
    {
      id: 'open',
      label: t('item.open'),
      icon: SquareArrowOutUpRight,
      disabled: !available,
      onSelect: () => actions.openEntry(item.id),
    },
    {
      id: 'reveal',
      label: t('item.reveal'),
      icon: FolderOpen,
      disabled: !available,
      onSelect: () => actions.reveal(item.id),
    },
    { id: 'copy', label: t('item.copyPath'), icon: Copy, shortcut: 'Ctrl+C', onSelect: () => actions.copyPath(item.id) },
    {
      id: 'tags',
      label: t('item.editTags'),
      icon: Tag,
      separatorBefore: true,
      onSelect: withItemSelected('assignTags'),
    },
    { id: 'folder', label: t('folder.assign'), icon: FolderInput, onSelect: withItemSelected('assignFolder') },
    { id: 'favorite', label: t('library.favorites'), icon: Heart, onSelect: () => actions.toggleFavorites([item]) },
    { id: 'refresh', label: t('item.refresh'), icon: RefreshCw, onSelect: () => actions.refreshOneItem(item.id) },
    { id: 'relink', label: t('item.relink'), icon: Link, disabled: available, onSelect: () => actions.relink(item.id) },
    {
      id: 'remove',
      label: t('item.removeFromLibrary'),
      icon: Trash2,
      danger: true,
      separatorBefore: true,
      onSelect: () => actions.removeIds(isSelected ? [...selectedIds] : [item.id]),
    },
  ];
}
