// The page's keyboard shortcuts as one ordered table: the first row whose keys
// and condition match decides, and nothing else is tried.

export type ShortcutAction =
  | 'focusSearch'
  | 'addFolder'
  | 'addFiles'
  | 'createTag'
  | 'assignTags'
  | 'openFirstSelected'
  | 'revealFirstSelected'
  | 'copyFirstSelected'
  | 'removeSelected'
  | 'clearSelection';

export interface ShortcutKey {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey?: boolean;
}

export interface ShortcutContext {
  /** The focus is in a text field, a select or editable content. */
  editableTarget: boolean;
  /** The focus is on a control (a button, a link, a check box, a radio…), whose Enter is its own. */
  controlTarget?: boolean;
  /** At least one id is selected, listed or not. */
  hasSelectedIds: boolean;
  /** A selected item is among the listed ones. */
  hasSelectedListedItem: boolean;
  /** A dialog (or a pending confirmation) is open. */
  dialogOpen: boolean;
  contextMenuOpen: boolean;
}

export interface ShortcutDecision {
  action: ShortcutAction;
  preventDefault: boolean;
}

interface PressedKey {
  /** Lower case, so Shift does not change the letter. */
  key: string;
  ctrl: boolean;
  shift: boolean;
}

interface ShortcutRule {
  action: ShortcutAction;
  /** Also acts while the user types. */
  whileTyping: boolean;
  preventDefault: boolean;
  keys: (pressed: PressedKey) => boolean;
  when: (context: ShortcutContext) => boolean;
}

const always = () => true;

export const shortcutRules: readonly ShortcutRule[] = Object.freeze([
  { action: 'focusSearch', whileTyping: true, preventDefault: true, keys: (k) => k.ctrl && k.key === 'f', when: always },
  {
    action: 'addFolder',
    whileTyping: true,
    preventDefault: true,
    keys: (k) => k.ctrl && k.shift && k.key === 'o',
    when: always,
  },
  { action: 'addFiles', whileTyping: true, preventDefault: true, keys: (k) => k.ctrl && k.key === 'o', when: always },
  { action: 'createTag', whileTyping: true, preventDefault: true, keys: (k) => k.ctrl && k.key === 'n', when: always },
  {
    action: 'assignTags',
    whileTyping: false,
    preventDefault: true,
    keys: (k) => k.key === 't',
    when: (c) => c.hasSelectedIds,
  },
  {
    action: 'openFirstSelected',
    whileTyping: false,
    preventDefault: true,
    keys: (k) => k.key === 'enter',
    // Only on a row itself or outside any control: a focused control keeps its
    // Enter, so the toolbar, row and dialog controls stay usable from the keyboard.
    when: (c) => c.hasSelectedListedItem && c.controlTarget !== true,
  },
  {
    action: 'revealFirstSelected',
    whileTyping: false,
    preventDefault: true,
    keys: (k) => k.ctrl && k.shift && k.key === 'r',
    when: (c) => c.hasSelectedListedItem,
  },
  {
    action: 'copyFirstSelected',
    whileTyping: false,
    preventDefault: true,
    keys: (k) => k.ctrl && k.key === 'c',
    when: (c) => c.hasSelectedListedItem,
  },
  {
    action: 'removeSelected',
    whileTyping: false,
    preventDefault: true,
    keys: (k) => k.key === 'delete',
    when: (c) => c.hasSelectedIds,
  },
  {
    action: 'clearSelection',
    whileTyping: false,
    preventDefault: false,
    keys: (k) => k.key === 'escape',
    when: (c) => !c.dialogOpen && !c.contextMenuOpen,
  },
] satisfies ShortcutRule[]);

function pressedKey(event: ShortcutKey): PressedKey {
  return { key: event.key.toLowerCase(), ctrl: event.ctrlKey || event.metaKey, shift: event.shiftKey };
}

/**
 * The keys that act everywhere, also while typing and inside a dialog, which
 * keeps every other key to itself.
 */
export function isEverywhereShortcut(event: ShortcutKey): boolean {
  const pressed = pressedKey(event);
  return shortcutRules.some((rule) => rule.whileTyping && rule.keys(pressed));
}

/** What a key press does on the page, or null when it is no shortcut. */
export function routeShortcut(event: ShortcutKey, context: ShortcutContext): ShortcutDecision | null {
  const pressed = pressedKey(event);
  for (const rule of shortcutRules) {
    if (!rule.keys(pressed)) continue;
    // A matching key whose row does not apply leaves the press to later rows:
    // Ctrl+O without Shift still reaches "add files".
    if (!rule.whileTyping && context.editableTarget) continue;
    if (!rule.when(context)) continue;
    return { action: rule.action, preventDefault: rule.preventDefault };
  }
  return null;
}
