// Gestures that do nothing, for the tests that render the list, the sidebar
// or the library view and never click: one object for every gesture context
// of those views (the root hands them one object too). It lives in the lowest
// of their folders so that all three may import it; each context's type
// checks that it lacks no gesture.
const ignore = () => {};

export const ignoredGestures = {
  // The list and its rows.
  onSelect: ignore,
  onEditItemTags: ignore,
  onFavoriteItem: ignore,
  onCopyPath: ignore,
  onReveal: ignore,
  onOpen: ignore,
  onContextMenu: ignore,
  onRetry: ignore,
  onLoadMore: ignore,
  // The sidebar.
  onScopeChange: ignore,
  onCreateFolder: ignore,
  onCreateChildFolder: ignore,
  onEditFolder: ignore,
  onDropItemsOnFolder: ignore,
  onCreateTag: ignore,
  onEditTag: ignore,
  onDropItemsOnTag: ignore,
  onBackup: ignore,
  onRescan: ignore,
  onOpenSettings: ignore,
  // The library view.
  onQueryChange: ignore,
  onSortChange: ignore,
  onNavigateBack: ignore,
  onNavigateBreadcrumb: ignore,
  onAddFiles: ignore,
  onAddFolder: ignore,
  onEditSelectedTags: ignore,
  onAssignSelectedFolder: ignore,
  onFavoriteSelected: ignore,
  onOrganizeSelected: ignore,
  onRemoveSelected: ignore,
  onClearSelection: ignore,
};
