// Which elements a dialog's focus trap cycles through, and where Tab sends the
// focus. Pure over a small element shape so the rules can be checked without a
// browser; the hook in useFocusTrap.ts feeds it the real DOM.

/** The few element members the focus rules read; a DOM Element has them all. */
export interface FocusNode {
  readonly tagName: string;
  readonly children: ArrayLike<FocusNode>;
  readonly parentElement?: FocusNode | null;
  getAttribute(name: string): string | null;
  hasAttribute(name: string): boolean;
}

/** An element that can take the focus from script. */
export type FocusTarget = Element & HTMLOrSVGElement;

const nativeControls = new Set(['button', 'input', 'select', 'textarea']);

function isHiddenFromAssistiveTechnology(node: FocusNode): boolean {
  return node.getAttribute('aria-hidden') === 'true';
}

/**
 * A link with an href, an enabled native control or anything with a tabindex,
 * never with tabindex "-1" nor with a disabled attribute (which also catches a
 * `<div tabindex="0" disabled>` that the browser would still focus).
 */
export function isFocusCandidate(node: FocusNode): boolean {
  if (node.getAttribute('tabindex') === '-1') return false;
  if (node.hasAttribute('disabled')) return false;
  const tag = node.tagName.toLowerCase();
  if (tag === 'a' && node.hasAttribute('href')) return true;
  if (nativeControls.has(tag)) return true;
  return node.hasAttribute('tabindex');
}

function liesInHiddenAncestor(container: FocusNode): boolean {
  for (let node: FocusNode | null | undefined = container; node; node = node.parentElement) {
    if (isHiddenFromAssistiveTechnology(node)) return true;
  }
  return false;
}

/**
 * The container's focusable descendants in document order (the container itself
 * excluded). A subtree under aria-hidden "true" contributes nothing, also when
 * the hidden element is an ancestor of the container. Visibility is not tested.
 */
export function collectFocusable(container: FocusNode): FocusNode[] {
  if (liesInHiddenAncestor(container)) return [];
  const found: FocusNode[] = [];
  const visit = (parent: FocusNode) => {
    for (let index = 0; index < parent.children.length; index += 1) {
      const child = parent.children[index];
      if (child === undefined || isHiddenFromAssistiveTechnology(child)) continue;
      if (isFocusCandidate(child)) found.push(child);
      visit(child);
    }
  };
  visit(container);
  return found;
}

/** The focusable elements of a rendered container, in document order. */
export function focusableElements(container: Element): FocusTarget[] {
  return collectFocusable(container) as unknown as FocusTarget[];
}

/** What the trap does with a key press seen on the document. */
export type TrapKey = 'escape' | 'tab' | 'pass';

export function trapKeyOf(key: string, hasEscapeHandler: boolean): TrapKey {
  if (key === 'Escape') return hasEscapeHandler ? 'escape' : 'pass';
  if (key === 'Tab') return 'tab';
  return 'pass';
}

export interface TabContext {
  shiftKey: boolean;
  /** How many focusable elements the container holds right now. */
  focusableCount: number;
  /** Index of the focused element in that list; -1 when it is none of them. */
  activeIndex: number;
  /** The focus is on the container or inside it. */
  focusInside: boolean;
  /** The focus is on the container element itself. */
  focusOnContainer: boolean;
}

/** Where a Tab press sends the focus; "browser" leaves the move to the page. */
export type TabMove = 'container' | 'first' | 'last' | 'browser';

/**
 * Wraps Tab and Shift+Tab at the ends of the list. Focus that sits outside the
 * container (its opener was removed, the page body) is pulled back in either
 * direction, and Shift+Tab from the container itself (where a click on plain
 * text inside the panel leaves it) goes to the last element: left to the
 * browser, both would move the focus to the page behind the dialog.
 */
export function tabMove(context: TabContext): TabMove {
  const { shiftKey, focusableCount, activeIndex, focusInside, focusOnContainer } = context;
  if (focusableCount === 0) return 'container';
  if (shiftKey) {
    return activeIndex === 0 || !focusInside || focusOnContainer ? 'last' : 'browser';
  }
  return activeIndex === focusableCount - 1 || !focusInside ? 'first' : 'browser';
}

/** The element focused when the trap starts: the given one, else the first focusable, else the container. */
export function initialFocusChoice(hasInitialElement: boolean, focusableCount: number): 'initial' | 'first' | 'container' {
  if (hasInitialElement) return 'initial';
  return focusableCount > 0 ? 'first' : 'container';
}
