import { useEffect } from 'react';
import { create } from 'zustand';
import { appMetadata, ipcClient, isInsideShell, normalizeError } from './bridge';
import type { AppStatus, NormalizedError } from './bridge';

type Phase = 'idle' | 'initializing' | 'ready' | 'locked' | 'error';

interface StartupState {
  phase: Phase;
  status: AppStatus | null;
  error: NormalizedError | null;
  initialize: () => Promise<void>;
}

// The phase changes before the first await, so a second effect run (strict
// mode mounts twice) finds it no longer idle and starts nothing.
const useStartup = create<StartupState>((set) => ({
  phase: 'idle',
  status: null,
  error: null,
  initialize: async () => {
    set({ phase: 'initializing', error: null });
    try {
      const status = await ipcClient.initializeApp();
      set({ phase: status.isLocked ? 'locked' : 'ready', status });
    } catch (error) {
      set({ phase: 'error', error: normalizeError(error) });
    }
  },
}));

function LoadingScreen() {
  return (
    <main className="screen screen-centered" aria-busy="true">
      <p className="muted">Préparation de ta bibliothèque…</p>
    </main>
  );
}

function ErrorScreen({ error, onRetry }: { error: NormalizedError; onRetry: () => void }) {
  return (
    <main className="screen screen-centered">
      <div className="error-block">
        <h1>Korvane n’a pas pu ouvrir la bibliothèque.</h1>
        <p className="muted">{error.message}</p>
        <button type="button" className="button-primary" onClick={onRetry}>
          Réessayer
        </button>
      </div>
    </main>
  );
}

function StatusScreen({ status }: { status: AppStatus }) {
  return (
    <main className="screen">
      <h1>
        {appMetadata.productName} {appMetadata.version}
      </h1>
      <p className="muted">{appMetadata.tagline.fr}</p>
      <pre className="status-dump">{JSON.stringify(status, null, 2)}</pre>
    </main>
  );
}

export function AppRoot() {
  const { phase, status, error, initialize } = useStartup();

  useEffect(() => {
    document.documentElement.lang = 'fr';
    document.title = appMetadata.productName;
  }, []);

  useEffect(() => {
    // Outside the shell nothing is invoked: the page stays on the loading screen.
    if (isInsideShell() && useStartup.getState().phase === 'idle') void initialize();
  }, [initialize]);

  if (phase === 'error' && error) return <ErrorScreen error={error} onRetry={() => void initialize()} />;
  if ((phase === 'ready' || phase === 'locked') && status) return <StatusScreen status={status} />;
  return <LoadingScreen />;
}
