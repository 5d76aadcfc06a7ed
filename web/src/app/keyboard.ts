// The one key listener of the page: reads the stores at the moment of the
// press, asks the shortcut table, and runs what it answered.
import type { RootActions, RootStateStore, RootStores } from '../root';
import { firstSelectedListedItem, selectedIdList } from '../root';
import { isControlTarget, isEditableTarget } from '../components/editableTarget';
import { routeShortcut, type ShortcutAction, type ShortcutKey } from '../components/shortcuts';

export interface ShortcutEvent extends ShortcutKey {
  target: EventTarget | null;
  defaultPrevented?: boolean;
  preventDefault: () => void;
}

export type ShortcutActions = Pick<
  RootActions,
  'addFolder' | 'addFiles' | 'openEntry' | 'reveal' | 'copyPath' | 'removeIdsFromLibrary'
>;

export interface KeyboardSources {
  state: RootStateStore;
  stores: Pick<RootStores, 'library' | 'selection' | 'ui'>;
  actions: ShortcutActions;
  focusSearch: () => void;
}

/** Handles one key press; answers the action it ran, or null. */
export function createKeyboardHandler({ state, stores, actions, focusSearch }: KeyboardSources) {
  const run = (action: ShortcutAction): void => {
    const { items } = stores.library.getState();
    const selection = stores.selection.getState();
    const first = firstSelectedListedItem(items, selection.selectedIds);
    switch (action) {
      case 'focusSearch':
        focusSearch();
        return;
      case 'addFolder':
        void actions.addFolder();
        return;
      case 'addFiles':
        void actions.addFiles();
        return;
      case 'createTag':
        state.setState({ editingTag: null });
        stores.ui.getState().openDialog('createTag');
        return;
      case 'assignTags':
        stores.ui.getState().openDialog('assignTags');
        return;
      case 'openFirstSelected':
        if (first) void actions.openEntry(first.id);
        return;
      case 'revealFirstSelected':
        if (first) void actions.reveal(first.id);
        return;
      case 'copyFirstSelected':
        if (first) void actions.copyPath(first.id);
        return;
      case 'removeSelected':
        void actions.removeIdsFromLibrary(selectedIdList(selection.selectedIds));
        return;
      case 'clearSelection':
        selection.clear();
        return;
    }
  };

  return (event: ShortcutEvent): ShortcutAction | null => {
    // A component that took the key already (a row opening itself on Enter)
    // has the last word: acting again would open the same file twice.
    if (event.defaultPrevented === true) return null;
    const { items } = stores.library.getState();
    const { selectedIds } = stores.selection.getState();
    const root = state.getState();
    const decision = routeShortcut(event, {
      editableTarget: isEditableTarget(event.target),
      controlTarget: isControlTarget(event.target),
      hasSelectedIds: selectedIds.size > 0,
      hasSelectedListedItem: firstSelectedListedItem(items, selectedIds) !== null,
      dialogOpen: stores.ui.getState().activeDialog !== null || root.pendingConfirmation !== null,
      contextMenuOpen: root.contextMenu !== null,
    });
    if (decision === null) return null;
    if (decision.preventDefault) event.preventDefault();
    run(decision.action);
    return decision.action;
  };
}
