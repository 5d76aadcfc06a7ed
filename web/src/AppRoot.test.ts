// The root's screens as the page would draw them, without a DOM: effects do
// not run under the static renderer, so no command leaves the page.
import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { afterEach, describe, expect, it } from 'vitest';
import { AppRoot } from './AppRoot';
import type { KorvaneShell } from './bridge/korvane-shell';
import { connectSettingsSource, disconnectSettingsSource } from './i18n';
import { defaultSettings, libraryStore, settingsStore, uiStore, virtualFolderStore } from './stores';
import { failure, folder, item, status, tag } from './stores/testSupport';

const globals = globalThis as { window?: { __KORVANE__?: KorvaneShell } };
const invoked: string[] = [];

function enterShell(): void {
  const shell = {
    invoke: (command: string) => {
      invoked.push(command);
      return Promise.reject(new Error('not in a static render'));
    },
    listen: () => Promise.resolve(() => undefined),
  } as unknown as KorvaneShell;
  globals.window = { __KORVANE__: shell };
}

interface ShownStore<S> {
  getInitialState: () => S;
  setState: (partial: Partial<S>) => void;
}

// The static renderer draws a store's start state, which is one object kept
// by the store: the test writes what it shows into that object too.
const restores: Array<() => void> = [];
function show<S extends object>(store: ShownStore<S>, partial: Partial<S>): void {
  const start = store.getInitialState();
  const saved = { ...start };
  restores.push(() => Object.assign(start, saved));
  Object.assign(start, partial);
  store.setState(partial);
}

afterEach(() => {
  delete globals.window;
  invoked.length = 0;
  for (const restore of restores.splice(0).reverse()) restore();
  disconnectSettingsSource();
});

const emptyStats = { totalItems: 0, untaggedItems: 0, favoriteItems: 0, missingItems: 0, totalTags: 0 };

const render = () => renderToStaticMarkup(createElement(AppRoot));

describe('the root screen', () => {
  it('stays on the loading screen outside the shell, whatever the store says', () => {
    show(libraryStore, { phase: 'ready', bootstrap: status({ isFirstRun: true, stats: emptyStats }) });
    const markup = render();
    expect(markup).toContain('data-screen="loading"');
    expect(markup).toContain('Préparation de ta bibliothèque…');
    expect(invoked).toEqual([]);
  });

  it('shows the loading screen while the library opens', () => {
    enterShell();
    show(libraryStore, { phase: 'initializing' });
    expect(render()).toContain('Préparation de ta bibliothèque…');
  });

  it('shows the initialisation failure on the error screen', () => {
    enterShell();
    show(libraryStore, {
      phase: 'error',
      initializationError: failure('databaseCorrupt', 'La bibliothèque locale est endommagée.').details,
    });
    const markup = render();
    expect(markup).toContain('data-screen="error"');
    expect(markup).toContain('La bibliothèque locale est endommagée.');
  });

  it('shows the lock screen with its password field', () => {
    enterShell();
    show(libraryStore, { phase: 'locked', bootstrap: status({ passwordConfigured: true, isLocked: true }) });
    const markup = render();
    expect(markup).toContain('data-screen="locked"');
    expect(markup).toContain('type="password"');
    expect(markup).not.toContain('toast');
  });

  it('welcomes a first run with an empty library', () => {
    enterShell();
    show(libraryStore, { phase: 'ready', bootstrap: status({ isFirstRun: true, stats: emptyStats }) });
    const markup = render();
    expect(markup).toContain('data-screen="welcome"');
    expect(markup).toContain('Ajouter un dossier');
    expect(markup).not.toContain('file-1.txt');
  });

  it('lists the items once the first run counted some', () => {
    enterShell();
    const stats = { totalItems: 2, untaggedItems: 2, favoriteItems: 0, missingItems: 0, totalTags: 1 };
    show(libraryStore, {
      phase: 'ready',
      bootstrap: status({ isFirstRun: true, stats }),
      items: [item(1), item(2)],
      totalItems: 2,
      tags: [tag(1)],
    });
    show(virtualFolderStore, { folders: [folder(1)] });
    const markup = render();
    expect(markup).toContain('data-screen="library"');
    expect(markup).toContain('file-1.txt');
    expect(markup).toContain('file-2.txt');
  });

  it('draws the open dialog over the ready screen only', () => {
    enterShell();
    show(libraryStore, { phase: 'ready', bootstrap: status(), items: [item(1)], totalItems: 1 });
    show(uiStore, { activeDialog: 'settings' });
    const markup = render();
    expect(markup).toContain('role="dialog"');
    show(libraryStore, { phase: 'locked' });
    expect(render()).not.toContain('role="dialog"');
  });

  it('speaks the stored language', () => {
    enterShell();
    connectSettingsSource(settingsStore);
    show(settingsStore, { settings: { ...defaultSettings, language: 'en' } });
    show(libraryStore, { phase: 'initializing' });
    expect(render()).not.toContain('Préparation de ta bibliothèque…');
  });
});
