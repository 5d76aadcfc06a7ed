// @vitest-environment happy-dom
import { act, cleanup, render } from '@testing-library/react';
import { createElement, Profiler } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import type { Gestures } from './app';
import { DialogHost } from './DialogHost';
import { createRootState, initialScanProgress, type RootActions } from './root';
import { uiStore } from './stores';

afterEach(() => {
  cleanup();
  uiStore.getState().closeDialog();
});

// Every gesture and action a no-op: the test only counts renders.
const inert = new Proxy({}, { get: () => () => undefined });

function mount(dialog: 'settings' | 'scanProgress') {
  const state = createRootState();
  let commits = 0;
  uiStore.getState().openDialog(dialog);
  render(
    createElement(
      Profiler,
      { id: 'host', onRender: () => void (commits += 1) },
      createElement(DialogHost, {
        state,
        actions: inert as RootActions,
        gestures: inert as Gestures,
      }),
    ),
  );
  const progressEvents = (count: number) => {
    for (let i = 1; i <= count; i += 1) {
      act(() => state.setState({ progress: { ...initialScanProgress('scan-1'), processed: i } }));
    }
  };
  return { commits: () => commits, progressEvents };
}

describe('DialogHost', () => {
  it('is not re-rendered by a scan progress while another dialog is open', () => {
    const host = mount('settings');
    const before = host.commits();
    host.progressEvents(50);
    expect(host.commits()).toBe(before);
  });

  it('re-renders the scan dialog once per progress it shows', () => {
    const host = mount('scanProgress');
    const before = host.commits();
    host.progressEvents(5);
    expect(host.commits() - before).toBe(5);
  });

  it('shows a running restore’s progress in place of its confirmation, which comes back after', () => {
    const state = createRootState();
    state.setState({
      pendingConfirmation: { title: 'Restaurer une sauvegarde', description: 'Remplacer ?', label: 'Restaurer', tone: 'primary', run: async () => {} },
    });
    const view = render(createElement(DialogHost, { state, actions: inert as RootActions, gestures: inert as Gestures }));
    const titles = () => [...view.container.querySelectorAll('[role="dialog"] h2')].map((h) => h.textContent);
    expect(titles()).toEqual(['Restaurer une sauvegarde']);
    act(() =>
      state.setState({ restoring: true, restoreProgress: { work: 'restore', phase: 'checking', done: 5000, total: 10000 } }),
    );
    expect(titles()).toEqual(['Restauration de la sauvegarde…']);
    expect(view.container.querySelector('[role="progressbar"]')?.getAttribute('aria-valuenow')).toBe('50');
    act(() => state.setState({ restoring: false, restoreProgress: null }));
    expect(titles()).toEqual(['Restaurer une sauvegarde']);
  });
});
