// The shared modal frame, the one confirmation and the floating item menu.
export { ConfirmDialog, type ConfirmDialogProps } from './ConfirmDialog';
export { ContextMenu, type ContextMenuProps } from './ContextMenu';
export { ProgressBar, type ProgressBarProps } from './ProgressBar';
export { IsolatedName, type IsolatedNameProps } from './IsolatedName';
export { isolatedText, markedPieces, visibleText, type NamePiece } from './hiddenCharacters';
export {
  chooseMenuEntry,
  clampMenuPosition,
  enabledIndexes,
  firstEnabledIndex,
  isMenuChooseKey,
  menuIndexOf,
  menuKeyAction,
  MENU_EDGE_MARGIN,
  type ContextMenuEntry,
  type MenuKeyAction,
  type MenuPosition,
  type Size,
} from './contextMenuModel';
export {
  CONFIRM_DIALOG_WIDTH,
  confirmButtonClass,
  DEFAULT_DIALOG_WIDTH,
  isBackdropPress,
  shownDescription,
  type ConfirmTone,
} from './dialogModel';
export {
  collectFocusable,
  focusableElements,
  initialFocusChoice,
  isFocusCandidate,
  tabMove,
  trapKeyOf,
  type FocusNode,
  type FocusTarget,
  type TabContext,
  type TabMove,
  type TrapKey,
} from './focusTrap';
export { ModalDialog, type ModalDialogProps } from './ModalDialog';
export { useContextMenuSession, type ContextMenuSession, type ContextMenuSessionOptions } from './useContextMenuSession';
export { useFocusTrap, type FocusTrapOptions } from './useFocusTrap';
export { LibraryWorkBody } from './LibraryWorkBody';
export {
  IDLE_WORK_BAR_WIDTH,
  libraryWorkPercent,
  libraryWorkView,
  startupWork,
  type LibraryWorkView,
} from './libraryWorkModel';
