// The one place that touches the shell's injected script interface
// (korvane-shell.d.ts). Everything else goes through the clients built on it.
import type { KorvaneShell } from './korvane-shell';

/** True when the page runs inside the shell, which injected its bridge object. */
export function isInsideShell(): boolean {
  return typeof window !== 'undefined' && typeof window.__KORVANE__ === 'object' && window.__KORVANE__ !== null;
}

/** True when the shell puts copied paths on the system clipboard itself. */
export function shellCopiesPaths(): boolean {
  return isInsideShell() && window.__KORVANE__?.copiesPaths === true;
}

function shell(): KorvaneShell {
  const bridge = typeof window === 'undefined' ? undefined : window.__KORVANE__;
  if (!bridge) throw new Error('The Korvane shell bridge is not available in this page.');
  return bridge;
}

/** Raw call: resolves with the parsed answer, rejects with the raw failure value. */
export function shellInvoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  try {
    return shell().invoke(cmd, args);
  } catch (error) {
    return Promise.reject(error);
  }
}

export function shellListen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  try {
    return shell().listen(event, handler);
  } catch (error) {
    return Promise.reject(error);
  }
}
