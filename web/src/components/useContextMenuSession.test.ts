import { useLayoutEffect } from 'react';
import { describe, expect, it } from 'vitest';
import { renderHook, settle } from '../theme/renderHook.testing';
import type { ContextMenuEntry } from './contextMenuModel';
import { asHtml, FakeDocument, type FakeElement } from './fakeDom.testing';
import { useContextMenuSession, type ContextMenuSession } from './useContextMenuSession';

interface Page {
  document: FakeDocument;
  row: FakeElement;
  menu: FakeElement;
  entries: FakeElement[];
}

// d = disabled, e = enabled; one menu button per letter under a 224 px wide menu.
function page(pattern: string): Page {
  const document = new FakeDocument();
  const body = document.element('body', 'body');
  const row = document.element('div', 'row', { tabindex: '0' });
  const menu = document.element('div', 'menu');
  menu.offsetWidth = 224;
  menu.offsetHeight = 36 * pattern.length + 12;
  const entries = [...pattern].map((flag, index) =>
    document.element('button', `entry-${index}`, { 'data-menu-index': String(index), ...(flag === 'd' ? { disabled: '' } : {}) }),
  );
  menu.append(...entries);
  body.append(row, menu);
  row.focus();
  return { document, row, menu, entries };
}

function entriesOf(pattern: string, calls: string[] = []): ContextMenuEntry[] {
  return [...pattern].map((flag, index) => ({ id: `e${index}`, label: `Entry ${index}`, disabled: flag === 'd', onSelect: () => calls.push(`select ${index}`) }));
}

interface ProbeProps {
  open: boolean;
  x: number;
  y: number;
  items: ContextMenuEntry[];
  onClose: () => void;
  menu: FakeElement | null;
}

function useSessionProbe({ menu, ...options }: ProbeProps): ContextMenuSession {
  const session = useContextMenuSession(options);
  const { attach } = session;
  useLayoutEffect(() => attach(asHtml(menu)), [attach, menu]);
  return session;
}

async function openMenu(pattern: string, x = 300, y = 200) {
  const fixture = page(pattern);
  const calls: string[] = [];
  const props: ProbeProps = { open: true, x, y, items: entriesOf(pattern, calls), onClose: () => calls.push('close'), menu: fixture.menu };
  const probe = await renderHook(useSessionProbe, props);
  return { ...fixture, calls, props, probe, view: fixture.document.defaultView };
}

describe('menu placement', () => {
  it.each([
    ['kept where asked when it fits', 300, 200, { left: 300, top: 200 }],
    ['asked at x 1200 in a 1240 px window, opens at left 1008', 1200, 200, { left: 1008, top: 200 }],
    ['asked at y 5, opens at top 8', 300, 5, { left: 300, top: 8 }],
    ['asked in the bottom-right corner, moves up and left', 1240, 820, { left: 1008, top: 820 - 8 - (36 * 4 + 12) }],
  ])('%s', async (_case, x, y, expected) => {
    const menu = await openMenu('eeee', x, y);
    expect(menu.probe.current.position).toEqual(expected);
    await menu.probe.unmount();
  });

  it('is placed again when the point or the number of entries changes', async () => {
    const menu = await openMenu('eeee', 300, 700);
    expect(menu.probe.current.position).toEqual({ left: 300, top: 820 - 8 - 156 });
    await menu.probe.rerender({ ...menu.props, x: 1100 });
    expect(menu.probe.current.position).toEqual({ left: 1008, top: 820 - 8 - 156 });
    menu.menu.offsetHeight = 36 * 2 + 12;
    await menu.probe.rerender({ ...menu.props, x: 1100, items: entriesOf('ee') });
    expect(menu.probe.current.position).toEqual({ left: 1008, top: 700 });
    await menu.probe.unmount();
  });

  it('is measured again on every opening, also at the same point in a resized window', async () => {
    const menu = await openMenu('eeee', 1200, 200);
    await menu.probe.rerender({ ...menu.props, open: false, menu: null });
    menu.view.innerWidth = 1000;
    await menu.probe.rerender(menu.props);
    expect(menu.probe.current.position).toEqual({ left: 768, top: 200 });
    await menu.probe.unmount();
  });
});

describe('active entry and focus', () => {
  it.each([
    ['the first entry when all are enabled', 'eee', 0, 'entry-0'],
    ['the third when the first two are disabled', 'ddee', 2, 'entry-2'],
    ['none when all are disabled; the focus stays', 'ddd', null, 'row'],
  ] as const)('opens on %s', async (_case, pattern, active, focused) => {
    const menu = await openMenu(pattern);
    expect(menu.probe.current.activeIndex).toBe(active);
    // The entry takes the focus on the next frame, once the menu stands in place.
    expect(menu.document.focusedName).toBe('row');
    await settle(() => menu.view.runFrames());
    expect(menu.document.focusedName).toBe(focused);
    await menu.probe.unmount();
  });

  it('moves the focus with activate and only marks with markActive', async () => {
    const menu = await openMenu('eee');
    await settle(() => menu.probe.current.activate(2));
    expect(menu.probe.current.activeIndex).toBe(2);
    expect(menu.document.focusedName).toBe('entry-2');
    await settle(() => menu.probe.current.markActive(1));
    expect(menu.probe.current.activeIndex).toBe(1);
    expect(menu.document.focusedName).toBe('entry-2');
    await menu.probe.unmount();
  });

  it('gives the focus back to where it was on closing', async () => {
    const menu = await openMenu('eee');
    await settle(() => menu.view.runFrames());
    expect(menu.document.focusedName).toBe('entry-0');
    await menu.probe.rerender({ ...menu.props, open: false, menu: null });
    expect(menu.document.focusedName).toBe('row');
    expect(menu.document.listeners).toEqual([]);
    expect(menu.view.listeners).toEqual([]);
    await menu.probe.unmount();
  });

  it('leaves the focus alone when the earlier element has left the page', async () => {
    const menu = await openMenu('eee');
    await settle(() => menu.view.runFrames());
    menu.row.isConnected = false;
    await menu.probe.rerender({ ...menu.props, open: false, menu: null });
    expect(menu.document.focusedName).toBe('entry-0');
    await menu.probe.unmount();
  });

  it('cancels the pending focus when closed before the next frame', async () => {
    const menu = await openMenu('eee');
    await menu.probe.rerender({ ...menu.props, open: false, menu: null });
    expect(menu.view.pendingFrames).toBe(0);
    expect(menu.document.focusedName).toBe('row');
    await menu.probe.unmount();
  });

  it('starts over at a new point while open: the first enabled entry again, at the new place', async () => {
    const menu = await openMenu('eee', 300, 200);
    await settle(() => menu.probe.current.activate(2));
    await menu.probe.rerender({ ...menu.props, x: 1200, y: 5 });
    expect(menu.probe.current.position).toEqual({ left: 1008, top: 8 });
    expect(menu.probe.current.activeIndex).toBe(0);
    await settle(() => menu.view.runFrames());
    expect(menu.document.focusedName).toBe('entry-0');
    await menu.probe.rerender({ ...menu.props, open: false, menu: null });
    expect(menu.document.focusedName).toBe('row');
    await menu.probe.unmount();
  });
});

describe('what closes the menu', () => {
  it.each([
    ['a press outside the menu', (menu: Awaited<ReturnType<typeof openMenu>>) => menu.document.pointerDown(menu.row), ['close']],
    ['a press on nothing in particular', (menu: Awaited<ReturnType<typeof openMenu>>) => menu.document.pointerDown(null), ['close']],
    ['the window losing focus', (menu: Awaited<ReturnType<typeof openMenu>>) => menu.view.dispatch('blur', {}), ['close']],
    ['the window being resized', (menu: Awaited<ReturnType<typeof openMenu>>) => menu.view.dispatch('resize', {}), ['close']],
    ['not a press on an entry', (menu: Awaited<ReturnType<typeof openMenu>>) => menu.document.pointerDown(menu.entries[1]), []],
    ['not a press on the menu itself', (menu: Awaited<ReturnType<typeof openMenu>>) => menu.document.pointerDown(menu.menu), []],
  ])('%s', async (_case, act, expected) => {
    const menu = await openMenu('eee');
    act(menu);
    expect(menu.calls).toEqual(expected);
    await menu.probe.unmount();
  });

  it('watches presses in the capture phase, before they reach their target', async () => {
    const menu = await openMenu('eee');
    expect(menu.document.listeners.map(({ type, capture }) => ({ type, capture }))).toEqual([{ type: 'pointerdown', capture: true }]);
    await menu.probe.unmount();
  });

  it('listens to nothing while closed', async () => {
    const fixture = page('eee');
    const calls: string[] = [];
    const probe = await renderHook(useSessionProbe, { open: false, x: 0, y: 0, items: entriesOf('eee'), onClose: () => calls.push('close'), menu: fixture.menu });
    expect(fixture.document.listeners).toEqual([]);
    expect(probe.current.activeIndex).toBeNull();
    await probe.unmount();
  });

  it('calls the latest close callback', async () => {
    const menu = await openMenu('eee');
    await menu.probe.rerender({ ...menu.props, onClose: () => menu.calls.push('close again') });
    menu.view.dispatch('resize', {});
    expect(menu.calls).toEqual(['close again']);
    await menu.probe.unmount();
  });
});
