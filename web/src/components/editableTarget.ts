/** The parts of an event target that tell whether typing goes into it. */
export interface EditableCandidate {
  tagName?: unknown;
  type?: unknown;
  isContentEditable?: unknown;
}

// Inputs that take no typed text: keys pressed on them are still shortcuts.
const nonTextInputTypes: ReadonlySet<string> = new Set([
  'button',
  'checkbox',
  'color',
  'file',
  'hidden',
  'image',
  'radio',
  'range',
  'reset',
  'submit',
]);

/** True for a text input, a text area, a select element or any element whose content is editable. */
export function isEditableTarget(target: EventTarget | EditableCandidate | null | undefined): boolean {
  if (target === null || typeof target !== 'object') return false;
  const candidate = target as EditableCandidate;
  if (candidate.isContentEditable === true) return true;
  const tag = typeof candidate.tagName === 'string' ? candidate.tagName.toLowerCase() : '';
  if (tag === 'textarea' || tag === 'select') return true;
  if (tag !== 'input') return false;
  // An input without a readable type is a text input, as in the browser.
  const type = typeof candidate.type === 'string' ? candidate.type.toLowerCase() : 'text';
  return !nonTextInputTypes.has(type);
}

// Roles of the widgets that take keys as their own; a row or a list is none.
const controlRoles: ReadonlySet<string> = new Set([
  'button',
  'checkbox',
  'combobox',
  'link',
  'menuitem',
  'menuitemcheckbox',
  'menuitemradio',
  'option',
  'radio',
  'searchbox',
  'slider',
  'spinbutton',
  'switch',
  'tab',
  'textbox',
  'treeitem',
]);

type ControlCandidate = EditableCandidate & { href?: unknown; getAttribute?: unknown };

/**
 * True for a control whose keys are its own: a button, a link, a summary, any
 * input, select or text area, and an element with a widget role. The page's
 * Enter (open the selected item) stays out of them.
 */
export function isControlTarget(target: EventTarget | ControlCandidate | null | undefined): boolean {
  if (target === null || typeof target !== 'object') return false;
  const candidate = target as ControlCandidate;
  if (isEditableTarget(candidate)) return true;
  const tag = typeof candidate.tagName === 'string' ? candidate.tagName.toLowerCase() : '';
  if (tag === 'button' || tag === 'summary' || tag === 'input') return true;
  if (tag === 'a' && typeof candidate.href === 'string' && candidate.href !== '') return true;
  const role = typeof candidate.getAttribute === 'function' ? (candidate.getAttribute as (name: string) => unknown)('role') : null;
  return typeof role === 'string' && controlRoles.has(role.trim().toLowerCase());
}
