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

// Controls that Enter itself presses or follows.
const enterPressedInputTypes: ReadonlySet<string> = new Set(['button', 'image', 'reset', 'submit']);

/** True for a button, a link, a summary or a button-like input: Enter is theirs. */
export function activatesOnEnter(target: EventTarget | (EditableCandidate & { href?: unknown }) | null | undefined): boolean {
  if (target === null || typeof target !== 'object') return false;
  const candidate = target as EditableCandidate & { href?: unknown };
  const tag = typeof candidate.tagName === 'string' ? candidate.tagName.toLowerCase() : '';
  if (tag === 'button' || tag === 'summary') return true;
  if (tag === 'a') return typeof candidate.href === 'string' && candidate.href !== '';
  if (tag !== 'input') return false;
  return typeof candidate.type === 'string' && enterPressedInputTypes.has(candidate.type.toLowerCase());
}
