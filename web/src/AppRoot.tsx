// The one component the page mounts: it builds the root once, runs its
// effects, chooses the screen and, on the ready screen, hosts the dialogs.
import { useRef, useState, type ReactNode } from 'react';
import { useStore } from 'zustand';
import { useShallow } from 'zustand/react/shallow';
import { chooseScreen, type Gestures, type RootScreen } from './app';
import { isInsideShell } from './bridge';
import { DialogHost, RestoreProgressSlot } from './DialogHost';
import { ItemGesturesContext } from './items';
import { LibraryGesturesContext } from './library';
import { LibraryPane } from './LibraryPane';
import { statistics } from './root';
import { createRootController } from './rootController';
import { ErrorScreen, LoadingScreen, LockScreen, ReadyScreen, WelcomeScreen } from './screens';
import { SidebarGesturesContext } from './sidebar';
import { useLibraryStore } from './stores';
import { useRootEffects } from './useRootEffects';

export function AppRoot() {
  // Whether the shell injected its bridge cannot change while the page lives.
  const [insideShell] = useState(isInsideShell);
  const [controller] = useState(createRootController);
  const { state, actions, gestures } = controller;
  const searchInputRef = useRef<HTMLInputElement>(null);

  useRootEffects({ insideShell, state, actions, searchInputRef });

  const unlock = useStore(
    state,
    useShallow((s) => ({ busy: s.unlockBusy, error: s.unlockError })),
  );
  const recovery = useStore(
    state,
    useShallow((s) => ({ busy: s.recoveryBusy, error: s.recoveryError, report: s.recoveryReport, recovering: s.recoveringLibrary })),
  );
  const startupWork = useStore(state, (s) => s.startupWork);
  const restoring = useStore(state, (s) => s.restoring);
  const library = useLibraryStore(
    useShallow((s) => ({ phase: s.phase, bootstrap: s.bootstrap, initializationError: s.initializationError })),
  );
  const stats = statistics(library.bootstrap);

  const screen = chooseScreen({ insideShell, phase: library.phase, bootstrap: library.bootstrap, stats });

  if (screen === 'loading') {
    return (
      <ScreenFrame screen={screen}>
        <LoadingScreen work={startupWork} />
      </ScreenFrame>
    );
  }
  if (screen === 'error') {
    return (
      <ScreenFrame screen={screen}>
        <ErrorScreen
          error={library.initializationError}
          onRetry={gestures.onRetryInitialize}
          onRestoreBackup={gestures.onRestoreOverRefusedLibrary}
          onOpenDataFolder={gestures.onOpenDataFolderFromErrorScreen}
          onRecoverLibrary={gestures.onRecoverLibrary}
          onOpenRecoveredLibrary={gestures.onOpenRecoveredLibrary}
          busy={recovery.busy}
          actionError={recovery.error}
          recoveryReport={recovery.report}
          recovering={recovery.recovering}
        />
        {restoring && <RestoreProgressSlot state={state} />}
      </ScreenFrame>
    );
  }
  if (screen === 'locked') {
    return (
      <ScreenFrame screen={screen}>
        <LockScreen
          busy={unlock.busy}
          error={unlock.error}
          onUnlock={gestures.onUnlock}
          onWindowError={gestures.onWindowError}
        />
      </ScreenFrame>
    );
  }

  return (
    <ScreenFrame screen={screen}>
      <ReadyScreen onWindowError={gestures.onWindowError}>
        {screen === 'welcome' ? (
          <WelcomeScreen
            onAddFolder={gestures.onAddFolder}
            onAddFiles={gestures.onAddFiles}
            onRestoreBackup={gestures.onRestoreBackup}
            onOpenSettings={gestures.onOpenSettings}
          />
        ) : (
          <GesturesProvider gestures={gestures}>
            <LibraryPane state={state} searchInputRef={searchInputRef} />
          </GesturesProvider>
        )}

        <DialogHost state={state} actions={actions} gestures={gestures} />
      </ReadyScreen>
    </ScreenFrame>
  );
}

/**
 * Hands the root's one gestures object, built once, to the folders that read
 * their part of it: a row calls its gesture with no parent passing it on.
 */
function GesturesProvider({ gestures, children }: { gestures: Gestures; children: ReactNode }) {
  return (
    <LibraryGesturesContext value={gestures}>
      <ItemGesturesContext value={gestures}>
        <SidebarGesturesContext value={gestures}>{children}</SidebarGesturesContext>
      </ItemGesturesContext>
    </LibraryGesturesContext>
  );
}

/** Names the screen on the page (for the window's own checks); it takes no room of its own. */
function ScreenFrame({ screen, children }: { screen: RootScreen; children: ReactNode }) {
  return (
    <div className="app-root" data-screen={screen}>
      {children}
    </div>
  );
}
