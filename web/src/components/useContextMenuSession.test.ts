// @vitest-environment happy-dom
import { act, renderHook } from '@testing-library/react';
import { useLayoutEffect } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import type { ContextMenuEntry } from './contextMenuModel';
import { closePages, layOut, openPage, type HookPage } from './hookPage.testing';
import { useContextMenuSession, type ContextMenuSession } from './useContextMenuSession';

afterEach(closePages);

interface Page {
  page: HookPage;
  row: HTMLElement;
  menu: HTMLElement;
  entries: HTMLElement[];
}

// d = disabled, e = enabled; one menu button per letter under a 224 px wide menu.
function menuPage(pattern: string): Page {
  const page = openPage();
  const row = page.element('div', 'row', { tabindex: '0' });
  const menu = page.element('div', 'menu');
  layOut(menu, 224, 36 * pattern.length + 12);
  const entries = [...pattern].map((flag, index) =>
    page.element('button', `entry-${index}`, { 'data-menu-index': String(index), ...(flag === 'd' ? { disabled: '' } : {}) }),
  );
  menu.append(...entries);
  page.document.body.append(row, menu);
  row.focus();
  return { page, row, menu, entries };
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
  menu: HTMLElement | null;
}

function useSessionProbe({ menu, ...options }: ProbeProps): ContextMenuSession {
  const session = useContextMenuSession(options);
  const { attach } = session;
  useLayoutEffect(() => attach(menu), [attach, menu]);
  return session;
}

function openMenu(pattern: string, x = 300, y = 200) {
  const fixture = menuPage(pattern);
  const calls: string[] = [];
  const props: ProbeProps = { open: true, x, y, items: entriesOf(pattern, calls), onClose: () => calls.push('close'), menu: fixture.menu };
  const probe = renderHook(useSessionProbe, { initialProps: props });
  return { ...fixture, calls, props, probe, session: probe.result };
}

describe('menu placement', () => {
  it.each([
    ['kept where asked when it fits', 300, 200, { left: 300, top: 200 }],
    ['asked at x 1200 in a 1240 px window, opens at left 1008', 1200, 200, { left: 1008, top: 200 }],
    ['asked at y 5, opens at top 8', 300, 5, { left: 300, top: 8 }],
    ['asked in the bottom-right corner, moves up and left', 1240, 820, { left: 1008, top: 820 - 8 - (36 * 4 + 12) }],
  ])('%s', (_case, x, y, expected) => {
    const menu = openMenu('eeee', x, y);
    expect(menu.session.current.position).toEqual(expected);
    menu.probe.unmount();
  });

  it('is placed again when the point or the number of entries changes', () => {
    const menu = openMenu('eeee', 300, 700);
    expect(menu.session.current.position).toEqual({ left: 300, top: 820 - 8 - 156 });
    menu.probe.rerender({ ...menu.props, x: 1100 });
    expect(menu.session.current.position).toEqual({ left: 1008, top: 820 - 8 - 156 });
    layOut(menu.menu, 224, 36 * 2 + 12);
    menu.probe.rerender({ ...menu.props, x: 1100, items: entriesOf('ee') });
    expect(menu.session.current.position).toEqual({ left: 1008, top: 700 });
    menu.probe.unmount();
  });

  it('is measured again on every opening, also at the same point in a resized window', () => {
    const menu = openMenu('eeee', 1200, 200);
    menu.probe.rerender({ ...menu.props, open: false, menu: null });
    menu.page.resize(1000);
    menu.probe.rerender(menu.props);
    expect(menu.session.current.position).toEqual({ left: 768, top: 200 });
    menu.probe.unmount();
  });
});

describe('active entry and focus', () => {
  it.each([
    ['the first entry when all are enabled', 'eee', 0, 'entry-0'],
    ['the third when the first two are disabled', 'ddee', 2, 'entry-2'],
    ['none when all are disabled; the focus stays', 'ddd', null, 'row'],
  ] as const)('opens on %s', async (_case, pattern, active, focused) => {
    const menu = openMenu(pattern);
    expect(menu.session.current.activeIndex).toBe(active);
    // The entry takes the focus on the next frame, once the menu stands in place.
    expect(menu.page.focusedName).toBe('row');
    await menu.page.nextFrame();
    expect(menu.page.focusedName).toBe(focused);
    menu.probe.unmount();
  });

  it('moves the focus with activate and only marks with markActive', () => {
    const menu = openMenu('eee');
    act(() => menu.session.current.activate(2));
    expect(menu.session.current.activeIndex).toBe(2);
    expect(menu.page.focusedName).toBe('entry-2');
    act(() => menu.session.current.markActive(1));
    expect(menu.session.current.activeIndex).toBe(1);
    expect(menu.page.focusedName).toBe('entry-2');
    menu.probe.unmount();
  });

  it('gives the focus back to where it was on closing', async () => {
    const menu = openMenu('eee');
    await menu.page.nextFrame();
    expect(menu.page.focusedName).toBe('entry-0');
    menu.probe.rerender({ ...menu.props, open: false, menu: null });
    expect(menu.page.focusedName).toBe('row');
    expect(menu.page.documentListeners).toEqual([]);
    expect(menu.page.windowListeners).toEqual([]);
    menu.probe.unmount();
  });

  it('leaves the focus alone when the earlier element has left the page', async () => {
    const menu = openMenu('eee');
    await menu.page.nextFrame();
    menu.row.remove();
    menu.probe.rerender({ ...menu.props, open: false, menu: null });
    expect(menu.page.focusedName).toBe('entry-0');
    menu.probe.unmount();
  });

  it('cancels the pending focus when closed before the next frame', async () => {
    const menu = openMenu('eee');
    menu.probe.rerender({ ...menu.props, open: false, menu: null });
    expect(menu.page.pendingFrames).toBe(0);
    await menu.page.nextFrame();
    expect(menu.page.focusedName).toBe('row');
    menu.probe.unmount();
  });

  it('starts over at a new point while open: the first enabled entry again, at the new place', async () => {
    const menu = openMenu('eee', 300, 200);
    act(() => menu.session.current.activate(2));
    menu.probe.rerender({ ...menu.props, x: 1200, y: 5 });
    expect(menu.session.current.position).toEqual({ left: 1008, top: 8 });
    expect(menu.session.current.activeIndex).toBe(0);
    await menu.page.nextFrame();
    expect(menu.page.focusedName).toBe('entry-0');
    menu.probe.rerender({ ...menu.props, open: false, menu: null });
    expect(menu.page.focusedName).toBe('row');
    menu.probe.unmount();
  });
});

describe('what closes the menu', () => {
  it.each([
    ['a press outside the menu', (menu: ReturnType<typeof openMenu>) => menu.page.pointerDown(menu.row), ['close']],
    ['a press on nothing in particular', (menu: ReturnType<typeof openMenu>) => menu.page.pointerDown(menu.page.document), ['close']],
    ['the window losing focus', (menu: ReturnType<typeof openMenu>) => menu.page.windowEvent('blur'), ['close']],
    ['the window being resized', (menu: ReturnType<typeof openMenu>) => menu.page.windowEvent('resize'), ['close']],
    ['not a press on an entry', (menu: ReturnType<typeof openMenu>) => menu.page.pointerDown(menu.entries[1] as HTMLElement), []],
    ['not a press on the menu itself', (menu: ReturnType<typeof openMenu>) => menu.page.pointerDown(menu.menu), []],
  ])('%s', (_case, happen, expected) => {
    const menu = openMenu('eee');
    happen(menu);
    expect(menu.calls).toEqual(expected);
    menu.probe.unmount();
  });

  it('watches presses in the capture phase, before they reach their target', () => {
    const menu = openMenu('eee');
    expect(menu.page.documentListeners.map(({ type, capture }) => ({ type, capture }))).toEqual([{ type: 'pointerdown', capture: true }]);
    menu.probe.unmount();
  });

  it('listens to nothing while closed', () => {
    const fixture = menuPage('eee');
    const calls: string[] = [];
    const probe = renderHook(useSessionProbe, { initialProps: { open: false, x: 0, y: 0, items: entriesOf('eee'), onClose: () => calls.push('close'), menu: fixture.menu } });
    expect(fixture.page.documentListeners).toEqual([]);
    expect(probe.result.current.activeIndex).toBeNull();
    probe.unmount();
  });

  it('calls the latest close callback', () => {
    const menu = openMenu('eee');
    menu.probe.rerender({ ...menu.props, onClose: () => menu.calls.push('close again') });
    menu.page.windowEvent('resize');
    expect(menu.calls).toEqual(['close again']);
    menu.probe.unmount();
  });
});
