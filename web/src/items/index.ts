// The item list with its rows, the kind icons and sizes they show, and the
// payload of an item drag that the sidebar's folder and tag rows accept.
export {
  clearDragItems,
  hasDragItems,
  ITEM_IDS_DRAG_TYPE,
  ITEM_IDS_TEXT_PREFIX,
  readDragItems,
  setDragItems,
  type DragData,
} from './dragPayload';
export { EmptyState, type EmptyStateProps, type EmptyStateTone } from './EmptyState';
export { formatSize } from './formatSize';
export { isAvailable, itemStatusBadge, kindIcon, type KindCategory, type KindIcon, type StatusBadge } from './itemKind';
export { ItemList, type ItemListProps } from './ItemList';
export { ItemGesturesContext, useItemGestures, type ItemGestures } from './itemGestures';
export { ItemRow, type ItemRowProps } from './ItemRow';
export {
  rowGestures,
  type RowAction,
  type RowGestureCallbacks,
  type RowGestureInput,
  type RowGestures,
} from './rowGestures';
export { ItemThumbnail, type ItemThumbnailProps } from './ItemThumbnail';
export {
  contextMenuSelectsFirst,
  dragStartOf,
  listContentOf,
  listFooterOf,
  opensOnDoubleClick,
  rowKeyAction,
  rowLabels,
  secondaryLine,
  selectFlagsOf,
  selectOnlyFlags,
  tagChipLimit,
  tagChipsOf,
  toggleFlags,
  type DragStart,
  type ListContent,
  type ListFooter,
  type ModifierKeys,
  type RowKeyAction,
  type RowLabels,
  type SelectFlags,
  type TagChips,
} from './rowModel';
export {
  thumbnailKey,
  useItemVisuals,
  VISUAL_BATCH_LIMIT,
  visualMapOf,
  visualRequestIds,
  type ItemVisualsOptions,
  type VisualMap,
} from './thumbnails';
