import { describe, expect, it } from 'vitest';
import { collectFocusable, initialFocusChoice, isFocusCandidate, tabMove, trapKeyOf, type FocusNode, type TabContext, type TabMove } from './focusTrap';

interface FakeNode extends FocusNode {
  readonly name: string;
  readonly children: FakeNode[];
  parentElement: FakeNode | null;
}

// A tiny element tree: `name` only labels a node in the expectations.
function el(tag: string, attributes: Record<string, string> = {}, ...children: FakeNode[]): FakeNode {
  const node: FakeNode = {
    name: attributes['data-name'] ?? tag,
    tagName: tag.toUpperCase(),
    children,
    parentElement: null,
    getAttribute: (attribute) => (Object.hasOwn(attributes, attribute) ? (attributes[attribute] as string) : null),
    hasAttribute: (attribute) => Object.hasOwn(attributes, attribute),
  };
  for (const child of children) child.parentElement = node;
  return node;
}

const names = (nodes: FocusNode[]) => nodes.map((node) => (node as FakeNode).name);

describe('focusable elements of a container', () => {
  it.each([
    ['a link with an href', el('a', { href: '#x' }), true],
    ['a link without an href', el('a'), false],
    ['an enabled button', el('button'), true],
    ['a disabled button', el('button', { disabled: '' }), false],
    ['an input', el('input'), true],
    ['a disabled select', el('select', { disabled: '' }), false],
    ['a text area', el('textarea'), true],
    ['a div with tabindex 0', el('div', { tabindex: '0' }), true],
    ['a div with a positive tabindex', el('div', { tabindex: '3' }), true],
    ['a plain div', el('div'), false],
    ['a button taken out with tabindex -1', el('button', { tabindex: '-1' }), false],
    ['a link taken out with tabindex -1', el('a', { href: '#', tabindex: '-1' }), false],
    ['a div with tabindex and a disabled attribute', el('div', { tabindex: '0', disabled: '' }), false],
    ['a link with a disabled attribute', el('a', { href: '#', disabled: '' }), false],
    ['an upper-case tag name from the DOM', el('BUTTON'), true],
  ])('%s', (_case, node, expected) => {
    expect(isFocusCandidate(node)).toBe(expected);
  });

  it('lists candidates in document order, nested ones included, the container left out', () => {
    const container = el(
      'div',
      { tabindex: '-1' },
      el('header', {}, el('h2'), el('button', { 'data-name': 'close' })),
      el('div', {}, el('label', {}, el('input', { 'data-name': 'name' })), el('div', { tabindex: '0', 'data-name': 'card' }, el('a', { href: '#', 'data-name': 'inner-link' }))),
      el('footer', {}, el('button', { 'data-name': 'cancel' }), el('button', { 'data-name': 'save' })),
    );
    expect(names(collectFocusable(container))).toEqual(['close', 'name', 'card', 'inner-link', 'cancel', 'save']);
  });

  it('drops disabled and aria-hidden elements and everything under aria-hidden', () => {
    const container = el(
      'div',
      {},
      el('button', { disabled: '', 'data-name': 'disabled-first' }),
      el('button', { 'data-name': 'first' }),
      el('button', { 'aria-hidden': 'true', 'data-name': 'hidden' }),
      el('div', { 'aria-hidden': 'true' }, el('button', { 'data-name': 'under-hidden' })),
      el('div', { 'aria-hidden': 'false' }, el('button', { 'data-name': 'under-not-hidden' })),
      el('button', { 'data-name': 'last' }),
      el('button', { disabled: '', 'data-name': 'disabled-last' }),
    );
    expect(names(collectFocusable(container))).toEqual(['first', 'under-not-hidden', 'last']);
  });

  it('finds nothing in a container that lies inside a hidden element', () => {
    const container = el('div', {}, el('button'));
    el('main', { 'aria-hidden': 'true' }, el('section', {}, container));
    expect(collectFocusable(container)).toEqual([]);
    expect(collectFocusable(el('div', { 'aria-hidden': 'true' }, el('button')))).toEqual([]);
  });
});

describe('keys the trap takes', () => {
  it.each([
    ['Escape', true, 'escape'],
    ['Escape', false, 'pass'],
    ['Tab', true, 'tab'],
    ['Tab', false, 'tab'],
    ['Enter', true, 'pass'],
    ['a', true, 'pass'],
  ] as const)('%s with an escape handler %s: %s', (key, hasHandler, expected) => {
    expect(trapKeyOf(key, hasHandler)).toBe(expected);
  });
});

describe('Tab inside the trap', () => {
  const on = (activeIndex: number, shiftKey: boolean, focusableCount = 3): TabContext => ({
    shiftKey,
    focusableCount,
    activeIndex,
    focusInside: true,
    focusOnContainer: false,
  });
  const outside = (shiftKey: boolean): TabContext => ({ shiftKey, focusableCount: 3, activeIndex: -1, focusInside: false, focusOnContainer: false });
  const onContainer = (shiftKey: boolean): TabContext => ({ shiftKey, focusableCount: 3, activeIndex: -1, focusInside: true, focusOnContainer: true });

  it.each<[string, TabContext, TabMove]>([
    ['Shift+Tab on the first element goes to the last', on(0, true), 'last'],
    ['Tab on the last element goes to the first', on(2, false), 'first'],
    ['Tab on the first element is the browser’s', on(0, false), 'browser'],
    ['Shift+Tab in the middle is the browser’s', on(1, true), 'browser'],
    ['Tab in the middle is the browser’s', on(1, false), 'browser'],
    ['a single element: Tab stays on it', on(0, false, 1), 'first'],
    ['a single element: Shift+Tab stays on it', on(0, true, 1), 'last'],
    ['nothing focusable: the container takes the focus', { ...on(-1, false, 0), focusOnContainer: true }, 'container'],
    ['nothing focusable, Shift held: the container', { ...on(-1, true, 0), focusInside: false }, 'container'],
    ['Shift+Tab with the focus outside goes to the last', outside(true), 'last'],
    ['Tab with the focus outside comes back to the first', outside(false), 'first'],
    ['Shift+Tab on the container itself goes to the last', onContainer(true), 'last'],
    ['Tab on the container itself is the browser’s (the first comes next)', onContainer(false), 'browser'],
    ['Shift+Tab on an unlisted element inside is the browser’s', { ...on(-1, true), focusOnContainer: false }, 'browser'],
  ])('%s', (_case, context, expected) => {
    expect(tabMove(context)).toBe(expected);
  });
});

describe('first focus of the trap', () => {
  it.each([
    [true, 3, 'initial'],
    [true, 0, 'initial'],
    [false, 3, 'first'],
    [false, 0, 'container'],
  ] as const)('initial element %s, %i focusable: %s', (hasInitial, count, expected) => {
    expect(initialFocusChoice(hasInitial, count)).toBe(expected);
  });
});
