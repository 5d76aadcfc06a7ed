import type { AppStatus, LibraryStats } from '../bridge';
import type { LibraryPhase } from '../stores';

export type RootScreen = 'loading' | 'error' | 'locked' | 'welcome' | 'library';

export interface ScreenSources {
  insideShell: boolean;
  phase: LibraryPhase;
  bootstrap: AppStatus | null;
  stats: LibraryStats;
}

/**
 * The screen under the title bar. The welcome screen shows only on a first run
 * whose library is still empty; the first counted item gives way to the library.
 */
export function chooseScreen({ insideShell, phase, bootstrap, stats }: ScreenSources): RootScreen {
  // Outside the shell nothing is ever asked for, so nothing can be shown.
  if (!insideShell) return 'loading';
  switch (phase) {
    case 'error':
      return 'error';
    case 'locked':
      return 'locked';
    case 'ready':
      return bootstrap?.isFirstRun === true && stats.totalItems === 0 ? 'welcome' : 'library';
    default:
      return 'loading';
  }
}

/** Dialogs, confirmations, the context menu and toasts live on the ready screens only. */
export function carriesOverlays(screen: RootScreen): boolean {
  return screen === 'welcome' || screen === 'library';
}

/** The title bar reports failed window actions on the screens the user works in. */
export function reportsWindowErrors(screen: RootScreen): boolean {
  return screen === 'locked' || screen === 'welcome' || screen === 'library';
}
