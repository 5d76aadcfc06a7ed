import { useMemo } from 'react';
import { describe, expect, it } from 'vitest';
import type { NormalizedError } from '../bridge';
import { createUiStore, type UiStore } from '../stores';
import { renderHook, settle } from '../i18n/renderHook.testing';
import { ManualClock } from './manualClock.testing';
import { windowButtons } from './titleBarModel';
import { TOAST_LIFETIME_MS } from './toastModel';
import { useTitleBarState } from './useTitleBarState';
import { useToastTimers } from './useToastTimers';

// The toast stack's wiring without its markup: the store's ids and its dismiss.
function useStackTimers({ store, clock }: { store: UiStore; clock: ManualClock }) {
  const toasts = store((state) => state.toasts);
  const dismiss = store((state) => state.dismissToast);
  const ids = useMemo(() => toasts.map((toast) => toast.id), [toasts]);
  useToastTimers(ids, dismiss, clock);
  return toasts.map((toast) => toast.title);
}

function toastStore() {
  let next = 0;
  return createUiStore({ storage: null, createId: () => `t${++next}` });
}

describe('toast stack timers', () => {
  it('each toast leaves 5 s after it was drawn; closing one keeps the others on their own timers', async () => {
    const store = toastStore();
    const clock = new ManualClock();
    const probe = await renderHook(useStackTimers, { store, clock });
    await settle(() => store.getState().pushToast({ tone: 'success', title: 'first' }));
    await settle(() => clock.advance(400));
    await settle(() => store.getState().pushToast({ tone: 'danger', title: 'second', description: 'x' }));
    await settle(() => store.getState().pushToast({ tone: 'neutral', title: 'third' }));
    expect(probe.current).toEqual(['first', 'second', 'third']);

    await settle(() => store.getState().dismissToast('t2'));
    expect(clock.count).toBe(2);
    await settle(() => clock.advance(TOAST_LIFETIME_MS - 400));
    expect(probe.current).toEqual(['third']);
    await settle(() => clock.advance(399));
    expect(probe.current).toEqual(['third']);
    await settle(() => clock.advance(1));
    expect(probe.current).toEqual([]);
    expect(clock.count).toBe(0);
    await probe.unmount();
  });

  it('toasts pushed while the stack is away wait, then live their full time once drawn', async () => {
    const store = toastStore();
    const clock = new ManualClock();
    store.getState().pushToast({ tone: 'danger', title: 'window' });
    clock.advance(60_000);
    expect(store.getState().toasts).toHaveLength(1);

    const probe = await renderHook(useStackTimers, { store, clock });
    await settle(() => clock.advance(TOAST_LIFETIME_MS - 1));
    expect(probe.current).toEqual(['window']);
    // Leaving the ready screen stops the timer; the toast stays in the list.
    await probe.unmount();
    expect(clock.count).toBe(0);
    clock.advance(60_000);
    expect(store.getState().toasts.map((toast) => toast.title)).toEqual(['window']);

    const again = await renderHook(useStackTimers, { store, clock });
    await settle(() => clock.advance(TOAST_LIFETIME_MS - 1));
    expect(again.current).toEqual(['window']);
    await settle(() => clock.advance(1));
    expect(again.current).toEqual([]);
    await again.unmount();
  });

  it('a re-render with the same toasts restarts no timer', async () => {
    const store = toastStore();
    const clock = new ManualClock();
    const probe = await renderHook(useStackTimers, { store, clock });
    await settle(() => store.getState().pushToast({ tone: 'success', title: 'kept' }));
    await settle(() => clock.advance(3000));
    // Another store change (a dialog opening) renders the stack again.
    await settle(() => store.getState().openDialog('settings'));
    await probe.rerender({ store, clock });
    await settle(() => clock.advance(2000));
    expect(probe.current).toEqual([]);
    await probe.unmount();
  });
});

const refusal = { code: 'unknown', message: 'The shell does not offer plugin:window|minimize.' };

// A window whose operations answer at once and whose resize notifications the test sends.
function scriptedWindow(options: { failing?: string[] } = {}) {
  const failing = new Set(options.failing ?? []);
  const calls: string[] = [];
  const state = { maximized: false, resized: null as (() => void) | null, released: 0 };
  const step = async (name: string) => {
    calls.push(name);
    if (failing.has(name)) throw refusal;
  };
  const operations = {
    minimize: () => step('minimize'),
    close: () => step('close'),
    toggleMaximize: async () => {
      await step('toggleMaximize');
      state.maximized = !state.maximized;
    },
    isMaximized: async () => {
      await step('isMaximized');
      return state.maximized;
    },
    onResized: async (handler: () => void) => {
      await step('onResized');
      state.resized = handler;
      return () => {
        state.released += 1;
      };
    },
  };
  return { operations, calls, state };
}

const middleLabel = (maximized: boolean) => windowButtons(maximized)[1]?.labelKey;

describe('title bar state', () => {
  it('outside the shell reads nothing, subscribes to nothing, and a failing button raises the alert', async () => {
    const window = scriptedWindow({ failing: ['minimize'] });
    const reported: NormalizedError[] = [];
    const probe = await renderHook(useTitleBarState, {
      insideShell: false,
      operations: window.operations,
      onWindowError: (error: NormalizedError) => reported.push(error),
    });
    expect(window.calls).toEqual([]);
    await settle(() => probe.current.run('minimize'));
    expect(probe.current.error?.message).toBe(refusal.message);
    expect(reported.map((error) => error.message)).toEqual([refusal.message]);
    // The next action takes the alert away first.
    await settle(() => probe.current.run('close'));
    expect(probe.current.error).toBeNull();
    await probe.unmount();
  });

  it('inside the shell follows the window: maximising shows restore, a system resize is followed', async () => {
    const window = scriptedWindow();
    const probe = await renderHook(useTitleBarState, { insideShell: true, operations: window.operations });
    expect(window.calls).toEqual(['isMaximized', 'onResized']);
    expect(middleLabel(probe.current.maximized)).toBe('titlebar.maximize');

    await settle(() => probe.current.run('toggleMaximize'));
    expect(middleLabel(probe.current.maximized)).toBe('titlebar.restore');

    // A snap restores the window behind the title bar's back.
    window.state.maximized = false;
    await settle(() => window.state.resized?.());
    expect(middleLabel(probe.current.maximized)).toBe('titlebar.maximize');

    await probe.unmount();
    expect(window.state.released).toBe(1);
  });

  it('a failure is handed to the handler of the latest render', async () => {
    const window = scriptedWindow({ failing: ['close'] });
    const seen: string[] = [];
    const probe = await renderHook(useTitleBarState, {
      insideShell: false,
      operations: window.operations,
      onWindowError: () => seen.push('first'),
    });
    await probe.rerender({ insideShell: false, operations: window.operations, onWindowError: () => seen.push('second') });
    await settle(() => probe.current.run('close'));
    expect(seen).toEqual(['second']);
    await probe.unmount();
  });
});
