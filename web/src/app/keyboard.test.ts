import { describe, expect, it } from 'vitest';
import type { LibraryItem } from '../bridge';
import { createRootState } from '../root';
import { createLibraryStore, createSelectionStore, createUiStore } from '../stores';
import { item, tag } from '../stores/testSupport';
import { createKeyboardHandler, type ShortcutActions, type ShortcutEvent } from './keyboard';

function setup({ items = [item(1), item(2), item(3)], selected = [] as number[] } = {}) {
  const state = createRootState();
  const library = createLibraryStore();
  library.setState({ items });
  const selection = createSelectionStore();
  selection.getState().setSelection(selected);
  const ui = createUiStore({ storage: null });
  const calls: Array<[string, ...unknown[]]> = [];
  const actions: ShortcutActions = {
    addFolder: async () => void calls.push(['addFolder']),
    addFiles: async () => void calls.push(['addFiles']),
    openEntry: async (id) => void calls.push(['openEntry', id]),
    reveal: async (id) => void calls.push(['reveal', id]),
    copyPath: async (id) => void calls.push(['copyPath', id]),
    removeIdsFromLibrary: async (ids) => void calls.push(['removeIdsFromLibrary', [...ids]]),
  };
  const handle = createKeyboardHandler({
    state,
    stores: { library, selection, ui },
    actions,
    focusSearch: () => calls.push(['focusSearch']),
  });
  return { state, selection, ui, calls, handle };
}

function press(key: string, modifiers: Partial<ShortcutEvent> = {}) {
  const event = {
    key,
    ctrlKey: false,
    metaKey: false,
    shiftKey: false,
    target: { tagName: 'BODY' } as unknown as EventTarget,
    prevented: false,
    preventDefault() {
      event.prevented = true;
    },
    ...modifiers,
  };
  return event;
}

const toolbarButton = { tagName: 'BUTTON' } as unknown as EventTarget;
const searchBox = { tagName: 'INPUT', type: 'search' } as unknown as EventTarget;
const items: LibraryItem[] = [item(1), item(2), item(3)];

describe('keyboard shortcuts on the page', () => {
  // [name, key, modifiers, selected ids, expected calls, prevented]
  const cases: Array<[string, string, Partial<ShortcutEvent>, number[], Array<[string, ...unknown[]]>, boolean]> = [
    ['Ctrl+F in the search box focuses it', 'f', { ctrlKey: true, target: searchBox }, [], [['focusSearch']], true],
    ['Ctrl+Shift+O adds a folder', 'O', { ctrlKey: true, shiftKey: true }, [], [['addFolder']], true],
    ['Meta+O adds files', 'o', { metaKey: true }, [], [['addFiles']], true],
    ['Enter opens the first selected item in list order', 'Enter', {}, [3, 2], [['openEntry', 2]], true],
    ['Enter in the search box opens nothing', 'Enter', { target: searchBox }, [2], [], false],
    ['Enter on a toolbar button is the button’s', 'Enter', { target: toolbarButton }, [2], [], false],
    ['Delete on a toolbar button still removes', 'Delete', { target: toolbarButton }, [2], [['removeIdsFromLibrary', [2]]], true],
    ['Ctrl+Shift+R reveals it', 'R', { ctrlKey: true, shiftKey: true }, [3, 1], [['reveal', 1]], true],
    ['Ctrl+C copies its path', 'c', { ctrlKey: true }, [3], [['copyPath', 3]], true],
    ['Ctrl+C with unlisted selection is left to the page', 'c', { ctrlKey: true }, [9], [], false],
    ['Delete removes every selected id in selection order', 'Delete', {}, [3, 9, 1], [['removeIdsFromLibrary', [3, 9, 1]]], true],
    ['an unbound key does nothing', 'x', {}, [1], [], false],
    ['a key a row already took is left to it', 'Enter', { defaultPrevented: true }, [2], [], false],
    ['so is Ctrl+F taken by a field of its own', 'f', { ctrlKey: true, defaultPrevented: true }, [], [], false],
  ];
  it.each(cases)('%s', (_name, key, modifiers, selected, expected, prevented) => {
    const { calls, handle } = setup({ items, selected });
    const event = press(key, modifiers);
    handle(event);
    expect(calls).toEqual(expected);
    expect(event.prevented).toBe(prevented);
  });

  it('Ctrl+N opens the tag dialog for a new tag', () => {
    const { state, ui, handle } = setup();
    state.setState({ editingTag: tag(4) });
    ui.getState().openDialog('settings');
    handle(press('n', { ctrlKey: true }));
    expect(state.getState().editingTag).toBeNull();
    expect(ui.getState().activeDialog).toBe('createTag');
  });

  it('T opens the tag editing of the selection', () => {
    const { ui, handle } = setup({ selected: [42] });
    expect(handle(press('t'))).toBe('assignTags');
    expect(ui.getState().activeDialog).toBe('assignTags');
  });

  it('Escape clears the selection unless a dialog, a confirmation or the menu is open', () => {
    const { state, selection, ui, handle } = setup({ selected: [1] });
    ui.getState().openDialog('settings');
    expect(handle(press('Escape'))).toBeNull();
    ui.getState().closeDialog();
    state.setState({ contextMenu: { item: item(1), x: 1, y: 1 } });
    expect(handle(press('Escape'))).toBeNull();
    state.setState({
      contextMenu: null,
      pendingConfirmation: { title: 't', description: 'd', label: 'l', tone: 'danger', run: async () => undefined },
    });
    expect(handle(press('Escape'))).toBeNull();
    expect(selection.getState().selectedCount).toBe(1);
    state.setState({ pendingConfirmation: null });
    const event = press('Escape');
    expect(handle(event)).toBe('clearSelection');
    expect(selection.getState().selectedCount).toBe(0);
    expect(event.prevented).toBe(false);
  });
});
