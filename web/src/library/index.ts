// The library screen and the pieces it derives from the root's values.
export { DropOverlay } from './DropOverlay';
export { LibraryView, type LibraryViewProps } from './LibraryView';
export { LibraryHeader, type LibraryHeaderProps } from './LibraryHeader';
export { LibraryGesturesContext, useLibraryGestures, type LibraryGestures } from './libraryGestures';
export {
  breadcrumbParts,
  collapseBreadcrumbs,
  itemCountText,
  scopeTitle,
  scopeTitleTexts,
  selectionToolbarView,
  showsBackButton,
  showsBreadcrumbs,
  sortFromOptionValue,
  sortOptions,
  sortOptionValue,
  type BreadcrumbEntry,
  type BreadcrumbPart,
  type CollapsedBreadcrumb,
  type ScopeTitleKey,
  type ScopeTitleTexts,
  type SelectionToolbarView,
  type SortOption,
} from './libraryViewModel';
export { hasMorePages } from './itemListCallbacks';
export {
  SelectionToolbar,
  selectionToolbarActions,
  type SelectionToolbarAction,
  type SelectionToolbarCallbacks,
  type SelectionToolbarProps,
} from './SelectionToolbar';
