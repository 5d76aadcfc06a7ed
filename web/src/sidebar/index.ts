// The sidebar of the library view, the folder tree builders and the dialog
// that files the selection into one folder.
export { AssignFolderDialog, ASSIGN_FOLDER_DIALOG_WIDTH, type AssignFolderDialogProps } from './AssignFolderDialog';
export { assignChoices, canSaveChoice, type AssignChoice, type FolderChoice } from './assignFolderModel';
export {
  acceptedDropEffect,
  dropEffectFor,
  dropRowHandlers,
  itemDragPayload,
  leavesRow,
  markAfterLeave,
  takeDroppedIds,
  type DragItemsAccess,
  type DropRowHandlers,
  type DropRowKind,
} from './dropTarget';
export {
  assignChoiceIndent,
  buildFolderTree,
  flattenFolderTree,
  folderRowIndent,
  initialExpansion,
  isFolderWithin,
  pinnedFolders,
  reconcileExpansion,
  toggleExpansion,
  visibleFolderRows,
  type ExpansionState,
  type FlatFolderEntry,
  type FolderRow,
  type FolderTreeNode,
} from './folderTree';
export { Sidebar, SidebarView, type SidebarProps, type SidebarViewProps } from './Sidebar';
export { SidebarEntry, type SidebarEntryProps } from './SidebarEntry';
export { SidebarGesturesContext, useSidebarGestures, type SidebarGestures } from './sidebarGestures';
export { SidebarSection, type SidebarSectionProps } from './SidebarSection';
export { filterTags, indexerDot, isScopeActive, type IndexerDot, type IndexerTone, type SidebarTarget } from './sidebarModel';
export { useFolderExpansion, type FolderExpansion } from './useFolderExpansion';
export { TagIcon, tagIconComponents, tagIconFor, type TagIconProps } from './TagIcon';
