import { describe, expect, it } from 'vitest';
import { buildBreadcrumbs, type Breadcrumb } from '../root';
import { rootHarness, refreshCommands } from '../root/rootTestSupport';
import { folder, item, tag } from '../stores/testSupport';
import { createGestures, editTagsOfRow, type SelectGestureFlags } from './gestures';

function setup(options: Parameters<typeof rootHarness>[0] = {}) {
  const harness = rootHarness(options);
  let crumbs: Breadcrumb[] = [];
  const gestures = createGestures({
    state: harness.state,
    stores: { library: harness.library, selection: harness.selection, ui: harness.ui },
    actions: harness.actions,
    breadcrumbs: () => crumbs,
  });
  const setCrumbs = () => {
    const { scope } = harness.library.getState();
    const { directoryTitle, navigationHistory } = harness.state.getState();
    crumbs = buildBreadcrumbs({
      scope,
      directoryTitle,
      history: navigationHistory,
      tags: harness.library.getState().tags,
      folders: harness.folders.getState().folders,
      t: (key) => key,
    });
  };
  const selected = () => [...harness.selection.getState().selectedIds];
  return { ...harness, gestures, setCrumbs, selected };
}

type DialogGesture =
  | 'onCreateTag'
  | 'onEditTag'
  | 'onCreateFolder'
  | 'onCreateChildFolder'
  | 'onEditFolder'
  | 'onOpenSettings'
  | 'onEditSelectedTags'
  | 'onAssignSelectedFolder'
  | 'onManagePassword';

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('selection gestures of the list', () => {
  // [flags, start selection (anchor first), clicked id, selection after]
  const cases: Array<[string, { toggle: boolean; range: boolean }, number[], number, number[]]> = [
    ['a plain click selects the row alone', { toggle: false, range: false }, [1, 2], 3, [3]],
    ['Ctrl adds the row', { toggle: true, range: false }, [1], 3, [1, 3]],
    ['Ctrl removes a selected row', { toggle: true, range: false }, [1, 3], 3, [1]],
    ['Shift selects the run from the anchor in list order', { toggle: false, range: true }, [3], 1, [1, 2, 3]],
    ['Ctrl+Shift extends the selection by the run', { toggle: true, range: true }, [4, 2], 3, [4, 2, 3]],
  ];
  it.each(cases)('%s', (_name, flags, start, clicked, expected) => {
    const { gestures, selection, selected } = setup({ items: [item(1), item(2), item(3), item(4)] });
    selection.getState().setSelection(start);
    gestures.onSelect(clicked, flags);
    expect(selected()).toEqual(expected);
  });
});

describe('view gestures', () => {
  it('a scope change drops the selection, the trail and the directory title', () => {
    const { gestures, selection, state, library, selected } = setup();
    selection.getState().setSelection([1]);
    state.setState({ directoryTitle: 'Photos', navigationHistory: [{ scope: { kind: 'all' }, title: null }] });
    gestures.onScopeChange({ kind: 'favorites' });
    expect([selected(), state.getState().directoryTitle, state.getState().navigationHistory]).toEqual([[], null, []]);
    expect(library.getState().scope).toEqual({ kind: 'favorites' });
  });

  it('a sort change drops the selection and keeps the scope', () => {
    const { gestures, selection, library, selected } = setup({ scope: { kind: 'tag', tagId: 2 } });
    selection.getState().setSelection([1]);
    gestures.onSortChange({ field: 'size', direction: 'desc' });
    expect(selected()).toEqual([]);
    expect(library.getState()).toMatchObject({ sort: { field: 'size', direction: 'desc' }, scope: { kind: 'tag', tagId: 2 } });
  });

  it('the search text goes to the store at once', () => {
    const { gestures, library, backend } = setup();
    gestures.onQueryChange('type:pdf');
    expect(library.getState().query).toBe('type:pdf');
    // The reload follows the delayed text, not the keystroke.
    expect(backend.commands()).toEqual([]);
  });

  // [gesture, its argument, expected state, dialog]
  const dialogCases: Array<[DialogGesture, () => unknown, Record<string, unknown>, string]> = [
    ['onCreateTag', () => undefined, { editingTag: null }, 'createTag'],
    ['onEditTag', () => tag(2), { editingTag: tag(2) }, 'editTag'],
    ['onCreateFolder', () => undefined, { editingFolder: null, newFolderParentId: null }, 'createFolder'],
    ['onCreateChildFolder', () => folder(3, 2), { editingFolder: null, newFolderParentId: 3 }, 'createFolder'],
    ['onEditFolder', () => folder(3, 2), { editingFolder: folder(3, 2), newFolderParentId: 2 }, 'editFolder'],
    ['onOpenSettings', () => undefined, {}, 'settings'],
    ['onEditSelectedTags', () => undefined, {}, 'assignTags'],
    ['onAssignSelectedFolder', () => undefined, {}, 'assignFolder'],
    ['onManagePassword', () => undefined, {}, 'password'],
  ];
  it.each(dialogCases)('%s opens its dialog', (name, argument, expected, dialog) => {
    const { gestures, state, ui } = setup();
    state.setState({ editingTag: tag(9), editingFolder: folder(9), newFolderParentId: 9 });
    (gestures[name] as (value: unknown) => void)(argument());
    expect(state.getState()).toMatchObject(expected);
    expect(ui.getState().activeDialog).toBe(dialog);
  });

  it('a breadcrumb brings back its scope, title and trail', () => {
    const { gestures, state, library, setCrumbs } = setup({
      scope: { kind: 'tag', tagId: 1 },
      items: [{ ...item(5), itemKind: 'folder', name: 'Photos' }, { ...item(6), itemKind: 'folder', name: '2024' }],
    });
    gestures.onOpen(5);
    library.setState({ items: [{ ...item(6), itemKind: 'folder', name: '2024' }] });
    gestures.onOpen(6);
    setCrumbs();
    gestures.onNavigateBreadcrumb(1);
    expect(library.getState().scope).toEqual({ kind: 'directory', folderId: 5 });
    expect(state.getState()).toMatchObject({ directoryTitle: 'Photos', navigationHistory: [{ scope: { kind: 'tag', tagId: 1 }, title: null }] });
    gestures.onNavigateBack();
    expect(library.getState().scope).toEqual({ kind: 'tag', tagId: 1 });
  });

  it('favourites of the selection act on the selected listed items only', async () => {
    const { gestures, selection, backend } = setup();
    selection.getState().setSelection([3, 9, 1]);
    gestures.onFavoriteSelected();
    await flush();
    expect(backend.inputsOf('setItemsFavorite')).toEqual([{ itemIds: [1, 3], favorite: true }]);
  });

  it('removing the selection sends every selected id', async () => {
    const { gestures, selection, backend } = setup({ confirmBeforeRemove: false });
    selection.getState().setSelection([3, 9]);
    gestures.onRemoveSelected();
    await flush();
    expect(backend.inputsOf('removeItemsFromLibrary')).toEqual([{ itemIds: [3, 9] }]);
  });

  it('the folder dialog assigns the selection and closes', async () => {
    const { gestures, selection, ui, library, backend } = setup();
    selection.getState().setSelection([2, 1]);
    ui.getState().openDialog('assignFolder');
    await gestures.onAssignSelectedToFolder(4);
    expect(backend.inputsOf('assignItemsToVirtualFolder')).toEqual([{ itemIds: [2, 1], folderId: 4 }]);
    expect(ui.getState().activeDialog).toBeNull();
    expect(library.getState().scope).toEqual({ kind: 'folder', folderId: 4 });
  });

  it('the tag dialog\u2019s completion re-reads the library without waiting', async () => {
    const { gestures, backend } = setup();
    gestures.onTagsEdited();
    await flush();
    expect([...backend.commands()].sort()).toEqual([...refreshCommands].sort());
  });

  it('the context menu opens on an item and closes', () => {
    const { gestures, state } = setup();
    gestures.onContextMenu(item(2), 40, 60);
    expect(state.getState().contextMenu).toEqual({ item: item(2), x: 40, y: 60 });
    gestures.onCloseContextMenu();
    expect(state.getState().contextMenu).toBeNull();
  });

  it('a failed window action becomes a toast with the default title', () => {
    const { gestures, toasts } = setup();
    gestures.onWindowError({ code: 'unknown', message: 'Fenêtre refusée.', recoverable: true, internalCause: null, context: null });
    expect(toasts()).toEqual([
      { tone: 'danger', title: 'Une erreur inattendue s’est produite.', description: 'Fenêtre refusée.' },
    ]);
  });
});

describe('edit tags on a row', () => {
  const cases: [string, number[], number, [number, SelectGestureFlags][]][] = [
    ['an unselected row while two others are selected becomes the selection alone', [1, 2], 3, [[3, { toggle: false, range: false }]]],
    ['an unselected row without selection becomes the selection', [], 3, [[3, { toggle: false, range: false }]]],
    ['a selected row keeps the whole selection', [1, 2, 3], 2, []],
  ];
  it.each(cases)('%s, then the dialog opens', (_name, selected, row, expectedSelects) => {
    const calls: string[] = [];
    const selects: [number, SelectGestureFlags][] = [];
    const editTags = editTagsOfRow({
      currentSelection: () => new Set(selected),
      onSelect: (id, flags) => {
        calls.push('select');
        selects.push([id, flags]);
      },
      onEditSelectedTags: () => calls.push('edit'),
    });
    editTags(row);
    expect(selects).toEqual(expectedSelects);
    // The selection must be settled before the dialog reads it.
    expect(calls).toEqual([...expectedSelects.map(() => 'select'), 'edit']);
  });
});
