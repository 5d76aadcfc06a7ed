import { useLayoutEffect } from 'react';
import { describe, expect, it } from 'vitest';
import { renderHook } from '../theme/renderHook.testing';
import { asHtml, FakeDocument, type FakeElement } from './fakeDom.testing';
import { useFocusTrap, type FocusTrapOptions } from './useFocusTrap';

interface Fixture {
  document: FakeDocument;
  opener: FakeElement;
  dialog: FakeElement;
  close: FakeElement;
  field: FakeElement;
  save: FakeElement;
}

// A page with an opener button and a dialog: close button, a field, a disabled
// button and a save button, in that order.
function fixture(): Fixture {
  const document = new FakeDocument();
  const page = document.element('div', 'page');
  const opener = document.element('button', 'opener');
  const dialog = document.element('div', 'dialog', { tabindex: '-1' });
  const close = document.element('button', 'close');
  const field = document.element('input', 'field');
  const save = document.element('button', 'save');
  dialog.append(
    document.element('header', 'header').append(document.element('h2', 'title'), close),
    document.element('div', 'body').append(field),
    document.element('footer', 'footer').append(document.element('button', 'busy', { disabled: '' }), save),
  );
  page.append(opener, dialog);
  opener.focus();
  return { document, opener, dialog, close, field, save };
}

interface ProbeProps {
  options: FocusTrapOptions;
  container: FakeElement | null;
}

function useTrapProbe({ options, container }: ProbeProps): void {
  const attach = useFocusTrap<HTMLElement>(options);
  useLayoutEffect(() => attach(asHtml(container)), [attach, container]);
}

const focusedName = (document: FakeDocument) => document.focusedName;

describe('focus trap lifecycle', () => {
  it('starts on the close button, the first focusable element, when no initial element is given', async () => {
    const page = fixture();
    const probe = await renderHook(useTrapProbe, { options: { active: true }, container: page.dialog });
    expect(focusedName(page.document)).toBe('close');
    await probe.unmount();
  });

  it('starts on the initial element when one is given', async () => {
    const page = fixture();
    const initialFocusRef = { current: asHtml(page.field) };
    const probe = await renderHook(useTrapProbe, { options: { active: true, initialFocusRef }, container: page.dialog });
    expect(focusedName(page.document)).toBe('field');
    await probe.unmount();
  });

  it('focuses the container itself when nothing inside can take the focus', async () => {
    const document = new FakeDocument();
    const empty = document.element('div', 'empty', { tabindex: '-1' }).append(document.element('p', 'text'));
    const probe = await renderHook(useTrapProbe, { options: { active: true }, container: empty });
    expect(focusedName(document)).toBe('empty');
    expect(document.press('Tab')).toEqual({ prevented: true, stopped: false });
    expect(focusedName(document)).toBe('empty');
    await probe.unmount();
  });

  it('waits for both the flag and the container', async () => {
    const page = fixture();
    const closed: ProbeProps = { options: { active: false }, container: page.dialog };
    const probe = await renderHook(useTrapProbe, closed);
    expect(focusedName(page.document)).toBe('opener');
    await probe.rerender({ options: { active: true }, container: null });
    expect(focusedName(page.document)).toBe('opener');
    expect(page.document.listeners).toEqual([]);
    await probe.rerender({ options: { active: true }, container: page.dialog });
    expect(focusedName(page.document)).toBe('close');
    await probe.unmount();
  });

  it.each([
    ['gives the focus back to the opener on closing', true, true, 'opener'],
    ['leaves the focus where it is when the opener has left the page', true, false, 'save'],
    ['leaves the focus where it is when told not to restore it', false, true, 'save'],
  ])('%s', async (_case, restoreFocus, openerStays, expected) => {
    const page = fixture();
    const probe = await renderHook(useTrapProbe, { options: { active: true, restoreFocus }, container: page.dialog });
    page.save.focus();
    page.opener.isConnected = openerStays;
    await probe.rerender({ options: { active: false, restoreFocus }, container: page.dialog });
    expect(focusedName(page.document)).toBe(expected);
    expect(page.document.listeners).toEqual([]);
    await probe.unmount();
  });

  it('listens on the document in the capture phase, ahead of the page', async () => {
    const page = fixture();
    const probe = await renderHook(useTrapProbe, { options: { active: true }, container: page.dialog });
    expect(page.document.listeners.map(({ type, capture }) => ({ type, capture }))).toEqual([{ type: 'keydown', capture: true }]);
    await probe.unmount();
    expect(page.document.listeners).toEqual([]);
  });
});

describe('keys inside the trap', () => {
  it('Escape closes and travels no further, so the page does not also clear its selection', async () => {
    const page = fixture();
    const calls: string[] = [];
    const probe = await renderHook(useTrapProbe, { options: { active: true, onEscape: () => calls.push('escape') }, container: page.dialog });
    expect(page.document.press('Escape')).toEqual({ prevented: true, stopped: true });
    expect(calls).toEqual(['escape']);
    await probe.unmount();
  });

  it('Escape passes untouched without a handler', async () => {
    const page = fixture();
    const probe = await renderHook(useTrapProbe, { options: { active: true }, container: page.dialog });
    expect(page.document.press('Escape')).toEqual({ prevented: false, stopped: false });
    await probe.unmount();
  });

  it('calls the latest Escape handler, not the one given on opening', async () => {
    const page = fixture();
    const calls: string[] = [];
    const probe = await renderHook(useTrapProbe, { options: { active: true, onEscape: () => calls.push('first') }, container: page.dialog });
    await probe.rerender({ options: { active: true, onEscape: () => calls.push('second') }, container: page.dialog });
    page.document.press('Escape');
    expect(calls).toEqual(['second']);
    expect(focusedName(page.document)).toBe('close');
    await probe.unmount();
  });

  it.each([
    ['Shift+Tab on the first element goes to the last', 'close', true, 'save', true],
    ['Tab on the last element goes to the first, over the disabled button', 'save', false, 'close', true],
    ['Tab in the middle is left to the browser', 'field', false, 'field', false],
    ['Shift+Tab in the middle is left to the browser', 'field', true, 'field', false],
    ['Shift+Tab from outside the dialog goes to the last', 'opener', true, 'save', true],
    ['Tab from outside the dialog comes back to the first', 'opener', false, 'close', true],
    ['Shift+Tab from the panel itself goes to the last', 'dialog', true, 'save', true],
  ] as const)('%s', async (_case, from, shiftKey, expected, prevented) => {
    const page = fixture();
    const probe = await renderHook(useTrapProbe, { options: { active: true }, container: page.dialog });
    const start = { close: page.close, save: page.save, field: page.field, opener: page.opener, dialog: page.dialog }[from];
    start.focus();
    expect(page.document.press('Tab', shiftKey).prevented).toBe(prevented);
    expect(focusedName(page.document)).toBe(expected);
    await probe.unmount();
  });

  it('other keys pass untouched', async () => {
    const page = fixture();
    const probe = await renderHook(useTrapProbe, { options: { active: true, onEscape: () => {} }, container: page.dialog });
    expect(page.document.press('Enter')).toEqual({ prevented: false, stopped: false });
    expect(page.document.press('ArrowDown')).toEqual({ prevented: false, stopped: false });
    await probe.unmount();
  });
});
