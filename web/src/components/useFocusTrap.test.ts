// @vitest-environment happy-dom
import { renderHook } from '@testing-library/react';
import { useLayoutEffect } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { closePages, openPage, type HookPage } from './hookPage.testing';
import { useFocusTrap, type FocusTrapOptions } from './useFocusTrap';

afterEach(closePages);

interface Fixture {
  dom: HookPage;
  opener: HTMLElement;
  dialog: HTMLElement;
  close: HTMLElement;
  field: HTMLElement;
  save: HTMLElement;
}

// A page with an opener button and a dialog: close button, a field, a disabled
// button and a save button, in that order.
function fixture(): Fixture {
  const dom = openPage();
  const page = dom.element('div', 'page');
  const opener = dom.element('button', 'opener');
  const dialog = dom.element('div', 'dialog', { tabindex: '-1' });
  const close = dom.element('button', 'close');
  const field = dom.element('input', 'field');
  const save = dom.element('button', 'save');
  const header = dom.element('header', 'header');
  header.append(dom.element('h2', 'title'), close);
  const body = dom.element('div', 'body');
  body.append(field);
  const footer = dom.element('footer', 'footer');
  footer.append(dom.element('button', 'busy', { disabled: '' }), save);
  dialog.append(header, body, footer);
  page.append(opener, dialog);
  dom.document.body.append(page);
  opener.focus();
  return { dom, opener, dialog, close, field, save };
}

interface ProbeProps {
  options: FocusTrapOptions;
  container: HTMLElement | null;
}

function useTrapProbe({ options, container }: ProbeProps): void {
  const attach = useFocusTrap<HTMLElement>(options);
  useLayoutEffect(() => attach(container), [attach, container]);
}

const focusedName = (dom: HookPage) => dom.focusedName;

describe('focus trap lifecycle', () => {
  it('starts on the close button, the first focusable element, when no initial element is given', () => {
    const page = fixture();
    const probe = renderHook(useTrapProbe, { initialProps: { options: { active: true }, container: page.dialog } });
    expect(focusedName(page.dom)).toBe('close');
    probe.unmount();
  });

  it('starts on the initial element when one is given', () => {
    const page = fixture();
    const initialFocusRef = { current: page.field };
    const probe = renderHook(useTrapProbe, { initialProps: { options: { active: true, initialFocusRef }, container: page.dialog } });
    expect(focusedName(page.dom)).toBe('field');
    probe.unmount();
  });

  it('focuses the container itself when nothing inside can take the focus', () => {
    const dom = openPage();
    const empty = dom.element('div', 'empty', { tabindex: '-1' });
    empty.append(dom.element('p', 'text'));
    dom.document.body.append(empty);
    const probe = renderHook(useTrapProbe, { initialProps: { options: { active: true }, container: empty } });
    expect(focusedName(dom)).toBe('empty');
    expect(dom.press('Tab')).toEqual({ prevented: true, stopped: false });
    expect(focusedName(dom)).toBe('empty');
    probe.unmount();
  });

  it('waits for both the flag and the container', () => {
    const page = fixture();
    const closed: ProbeProps = { options: { active: false }, container: page.dialog };
    const probe = renderHook(useTrapProbe, { initialProps: closed });
    expect(focusedName(page.dom)).toBe('opener');
    probe.rerender({ options: { active: true }, container: null });
    expect(focusedName(page.dom)).toBe('opener');
    expect(page.dom.documentListeners).toEqual([]);
    probe.rerender({ options: { active: true }, container: page.dialog });
    expect(focusedName(page.dom)).toBe('close');
    probe.unmount();
  });

  it.each([
    ['gives the focus back to the opener on closing', true, true, 'opener'],
    ['leaves the focus where it is when the opener has left the page', true, false, 'save'],
    ['leaves the focus where it is when told not to restore it', false, true, 'save'],
  ])('%s', (_case, restoreFocus, openerStays, expected) => {
    const page = fixture();
    const probe = renderHook(useTrapProbe, { initialProps: { options: { active: true, restoreFocus }, container: page.dialog } });
    page.save.focus();
    if (!openerStays) page.opener.remove();
    probe.rerender({ options: { active: false, restoreFocus }, container: page.dialog });
    expect(focusedName(page.dom)).toBe(expected);
    expect(page.dom.documentListeners).toEqual([]);
    probe.unmount();
  });

  it('listens on the document in the capture phase, ahead of the page', () => {
    const page = fixture();
    const probe = renderHook(useTrapProbe, { initialProps: { options: { active: true }, container: page.dialog } });
    expect(page.dom.documentListeners.map(({ type, capture }) => ({ type, capture }))).toEqual([{ type: 'keydown', capture: true }]);
    probe.unmount();
    expect(page.dom.documentListeners).toEqual([]);
  });
});

describe('keys inside the trap', () => {
  it('Escape closes and travels no further, so the page does not also clear its selection', () => {
    const page = fixture();
    const calls: string[] = [];
    const probe = renderHook(useTrapProbe, { initialProps: { options: { active: true, onEscape: () => calls.push('escape') }, container: page.dialog } });
    expect(page.dom.press('Escape')).toEqual({ prevented: true, stopped: true });
    expect(calls).toEqual(['escape']);
    probe.unmount();
  });

  it('Escape passes untouched without a handler', () => {
    const page = fixture();
    const probe = renderHook(useTrapProbe, { initialProps: { options: { active: true }, container: page.dialog } });
    expect(page.dom.press('Escape')).toEqual({ prevented: false, stopped: false });
    probe.unmount();
  });

  it('calls the latest Escape handler, not the one given on opening', () => {
    const page = fixture();
    const calls: string[] = [];
    const probe = renderHook(useTrapProbe, { initialProps: { options: { active: true, onEscape: () => calls.push('first') }, container: page.dialog } });
    probe.rerender({ options: { active: true, onEscape: () => calls.push('second') }, container: page.dialog });
    page.dom.press('Escape');
    expect(calls).toEqual(['second']);
    expect(focusedName(page.dom)).toBe('close');
    probe.unmount();
  });

  it.each([
    ['Shift+Tab on the first element goes to the last', 'close', true, 'save', true],
    ['Tab on the last element goes to the first, over the disabled button', 'save', false, 'close', true],
    ['Tab in the middle is left to the browser', 'field', false, 'field', false],
    ['Shift+Tab in the middle is left to the browser', 'field', true, 'field', false],
    ['Shift+Tab from outside the dialog goes to the last', 'opener', true, 'save', true],
    ['Tab from outside the dialog comes back to the first', 'opener', false, 'close', true],
    ['Shift+Tab from the panel itself goes to the last', 'dialog', true, 'save', true],
  ] as const)('%s', (_case, from, shiftKey, expected, prevented) => {
    const page = fixture();
    const probe = renderHook(useTrapProbe, { initialProps: { options: { active: true }, container: page.dialog } });
    const start = { close: page.close, save: page.save, field: page.field, opener: page.opener, dialog: page.dialog }[from];
    start.focus();
    expect(page.dom.press('Tab', shiftKey).prevented).toBe(prevented);
    expect(focusedName(page.dom)).toBe(expected);
    probe.unmount();
  });

  it('other keys pass untouched', () => {
    const page = fixture();
    const probe = renderHook(useTrapProbe, { initialProps: { options: { active: true, onEscape: () => {} }, container: page.dialog } });
    expect(page.dom.press('Enter')).toEqual({ prevented: false, stopped: false });
    expect(page.dom.press('ArrowDown')).toEqual({ prevented: false, stopped: false });
    probe.unmount();
  });
});
