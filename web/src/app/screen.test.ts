import { describe, expect, it } from 'vitest';
import type { LibraryStats } from '../bridge';
import type { LibraryPhase } from '../stores';
import { status } from '../stores/testSupport';
import { carriesOverlays, chooseScreen, reportsWindowErrors, type RootScreen } from './screen';

const stats = (totalItems: number): LibraryStats => ({
  totalItems,
  untaggedItems: 0,
  favoriteItems: 0,
  missingItems: 0,
  totalTags: 0,
});

describe('screen choice', () => {
  const firstRun = status({ isFirstRun: true });
  const laterRun = status({ isFirstRun: false });
  const cases: Array<[string, boolean, LibraryPhase, ReturnType<typeof status> | null, number, RootScreen]> = [
    ['outside the shell the page stays loading', false, 'ready', firstRun, 0, 'loading'],
    ['idle', true, 'idle', null, 0, 'loading'],
    ['initialising', true, 'initializing', firstRun, 0, 'loading'],
    ['failed initialisation', true, 'error', null, 0, 'error'],
    ['locked', true, 'locked', laterRun, 0, 'locked'],
    ['first run with an empty library welcomes', true, 'ready', firstRun, 0, 'welcome'],
    ['first run once items are counted', true, 'ready', firstRun, 3, 'library'],
    ['later run with an empty library', true, 'ready', laterRun, 0, 'library'],
    ['ready without status', true, 'ready', null, 0, 'library'],
  ];
  it.each(cases)('%s', (_name, insideShell, phase, bootstrap, total, expected) => {
    expect(chooseScreen({ insideShell, phase, bootstrap, stats: stats(total) })).toBe(expected);
  });

  it('only the ready screens carry dialogs and toasts; the title bar reports where the user works', () => {
    const screens: RootScreen[] = ['loading', 'error', 'locked', 'welcome', 'library'];
    expect(screens.filter(carriesOverlays)).toEqual(['welcome', 'library']);
    expect(screens.filter(reportsWindowErrors)).toEqual(['locked', 'welcome', 'library']);
  });
});
