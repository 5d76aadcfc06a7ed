import { describe, expect, it } from 'vitest';
import { isControlTarget, isEditableTarget } from './editableTarget';
import { isEverywhereShortcut, routeShortcut, type ShortcutContext, type ShortcutKey } from './shortcuts';

describe('isEditableTarget', () => {
  const cases: Array<[string, unknown, boolean]> = [
    ['text input', { tagName: 'INPUT', type: 'text' }, true],
    ['search input', { tagName: 'INPUT', type: 'search' }, true],
    ['password input', { tagName: 'INPUT', type: 'password' }, true],
    ['input without type', { tagName: 'INPUT' }, true],
    ['checkbox', { tagName: 'INPUT', type: 'checkbox' }, false],
    ['radio', { tagName: 'input', type: 'RADIO' }, false],
    ['submit', { tagName: 'INPUT', type: 'submit' }, false],
    ['text area', { tagName: 'TEXTAREA' }, true],
    ['select', { tagName: 'SELECT' }, true],
    ['editable div', { tagName: 'DIV', isContentEditable: true }, true],
    ['plain div', { tagName: 'DIV', isContentEditable: false }, false],
    ['button', { tagName: 'BUTTON' }, false],
    ['null', null, false],
    ['the document', {}, false],
  ];
  it.each(cases)('%s', (_name, target, expected) => {
    expect(isEditableTarget(target as never)).toBe(expected);
  });
});

describe('isControlTarget', () => {
  const withRole = (tagName: string, role: string | null) => ({ tagName, getAttribute: (name: string) => (name === 'role' ? role : null) });
  const cases: Array<[string, unknown, boolean]> = [
    ['button', { tagName: 'BUTTON' }, true],
    ['summary', { tagName: 'SUMMARY' }, true],
    ['link', { tagName: 'A', href: 'https://example.com/' }, true],
    ['anchor without address', { tagName: 'A', href: '' }, false],
    ['submit input', { tagName: 'INPUT', type: 'submit' }, true],
    ['text input', { tagName: 'INPUT', type: 'text' }, true],
    ['checkbox', { tagName: 'INPUT', type: 'checkbox' }, true],
    ['radio', { tagName: 'INPUT', type: 'radio' }, true],
    ['element drawn as a switch', withRole('DIV', 'switch'), true],
    ['element drawn as a radio', withRole('SPAN', 'radio'), true],
    ['element drawn as a tree item', withRole('LI', 'treeitem'), true],
    ['list row', withRole('DIV', 'row'), false],
    ['plain block', withRole('DIV', null), false],
    ['null', null, false],
  ];
  it.each(cases)('%s', (_name, target, expected) => {
    expect(isControlTarget(target as never)).toBe(expected);
  });
});

describe('shortcut routing', () => {
  const none = { ctrlKey: false, metaKey: false, shiftKey: false };
  const ctrl = { ...none, ctrlKey: true };
  const meta = { ...none, metaKey: true };
  const ctrlShift = { ...ctrl, shiftKey: true };
  const idle: ShortcutContext = {
    editableTarget: false,
    hasSelectedIds: false,
    hasSelectedListedItem: false,
    dialogOpen: false,
    contextMenuOpen: false,
  };
  const selected: ShortcutContext = { ...idle, hasSelectedIds: true, hasSelectedListedItem: true };
  // Selected ids that are no longer listed (another scope, a reload).
  const selectedUnlisted: ShortcutContext = { ...idle, hasSelectedIds: true };
  const typing = (context: ShortcutContext): ShortcutContext => ({ ...context, editableTarget: true });

  const cases: Array<[string, ShortcutKey, ShortcutContext, string | null, boolean?]> = [
    ['Ctrl+F focuses the search box', { key: 'f', ...ctrl }, idle, 'focusSearch', true],
    ['Ctrl+F while typing still focuses the search box', { key: 'f', ...ctrl }, typing(idle), 'focusSearch', true],
    ['Meta counts as Ctrl', { key: 'f', ...meta }, idle, 'focusSearch', true],
    ['Shift does not change the letter', { key: 'F', ...ctrlShift }, idle, 'focusSearch', true],
    ['plain F is no shortcut', { key: 'f', ...none }, idle, null],
    ['Ctrl+Shift+O adds a folder', { key: 'O', ...ctrlShift }, idle, 'addFolder', true],
    ['Ctrl+O adds files', { key: 'o', ...ctrl }, idle, 'addFiles', true],
    ['Ctrl+O while typing adds files', { key: 'o', ...ctrl }, typing(idle), 'addFiles', true],
    ['Ctrl+N creates a tag', { key: 'n', ...ctrl }, typing(idle), 'createTag', true],
    ['T edits the tags of the selection', { key: 't', ...none }, selectedUnlisted, 'assignTags', true],
    ['T with modifiers too', { key: 'T', ...ctrlShift }, selectedUnlisted, 'assignTags', true],
    ['T without selection does nothing', { key: 't', ...none }, idle, null],
    ['T while typing is a letter', { key: 't', ...none }, typing(selected), null],
    ['Enter opens the first selected item', { key: 'Enter', ...none }, selected, 'openFirstSelected', true],
    ['Enter while typing in the search box opens nothing', { key: 'Enter', ...none }, typing(selected), null],
    ['Enter needs a listed selected item', { key: 'Enter', ...none }, selectedUnlisted, null],
    ['Enter on a focused control is the control\u2019s', { key: 'Enter', ...none }, { ...selected, controlTarget: true }, null],
    ['Ctrl+Shift+R reveals', { key: 'R', ...ctrlShift }, selected, 'revealFirstSelected', true],
    ['Ctrl+R alone is left to the page', { key: 'r', ...ctrl }, selected, null],
    ['Ctrl+C copies the path', { key: 'c', ...ctrl }, selected, 'copyFirstSelected', true],
    ['Ctrl+Shift+C copies the path', { key: 'C', ...ctrlShift }, selected, 'copyFirstSelected', true],
    ['Ctrl+C while typing copies text', { key: 'c', ...ctrl }, typing(selected), null],
    ['Ctrl+C without listed item copies text', { key: 'c', ...ctrl }, selectedUnlisted, null],
    ['Delete removes the selection', { key: 'Delete', ...none }, selectedUnlisted, 'removeSelected', true],
    ['Delete while typing deletes a character', { key: 'Delete', ...none }, typing(selected), null],
    ['Delete without selection does nothing', { key: 'Delete', ...none }, idle, null],
    ['Escape clears the selection', { key: 'Escape', ...none }, selected, 'clearSelection', false],
    ['Escape is the dialog\u2019s', { key: 'Escape', ...none }, { ...selected, dialogOpen: true }, null],
    ['Escape is the menu\u2019s', { key: 'Escape', ...none }, { ...selected, contextMenuOpen: true }, null],
    ['Escape while typing', { key: 'Escape', ...none }, typing(selected), null],
  ];

  it.each(cases)('%s', (_name, key, context, action, preventDefault) => {
    const decision = routeShortcut(key, context);
    if (action === null) {
      expect(decision).toBeNull();
    } else {
      expect(decision).toEqual({ action, preventDefault });
    }
  });
});

describe('keys that leave a dialog for the page', () => {
  const none = { ctrlKey: false, metaKey: false, shiftKey: false };
  const ctrl = { ...none, ctrlKey: true };
  const cases: Array<[string, ShortcutKey, boolean]> = [
    ['Ctrl+F', { key: 'f', ...ctrl }, true],
    ['Ctrl+O', { key: 'o', ...ctrl }, true],
    ['Ctrl+Shift+O', { key: 'O', ...ctrl, shiftKey: true }, true],
    ['Ctrl+N', { key: 'n', ...ctrl }, true],
    ['Meta+N', { key: 'n', ...none, metaKey: true }, true],
    ['Enter', { key: 'Enter', ...none }, false],
    ['Delete', { key: 'Delete', ...none }, false],
    ['T', { key: 't', ...none }, false],
    ['Ctrl+C', { key: 'c', ...ctrl }, false],
    ['Ctrl+Shift+R', { key: 'r', ...ctrl, shiftKey: true }, false],
    ['Escape', { key: 'Escape', ...none }, false],
    ['plain N', { key: 'n', ...none }, false],
  ];
  it.each(cases)('%s', (_name, key, leaves) => {
    expect(isEverywhereShortcut(key)).toBe(leaves);
  });
});
