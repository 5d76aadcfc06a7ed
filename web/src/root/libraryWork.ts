// Following the back end's long work on the library file (a restore, or the
// repair or update that the open may run) by asking for its progress while
// something waits for its answer: the back end sends no event for it.
import type { LibraryWorkProgress } from '../bridge';

/** How often the progress is asked for; the first time after one interval, so a quick answer asks nothing. */
export const WORK_POLL_INTERVAL_MS = 400;

export interface PollTimers {
  setTimeout: (run: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
}

const pageTimers: PollTimers = {
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof globalThis.setTimeout>),
};

/**
 * Reads the progress every interval, one reading at a time, and hands each to
 * `onReading` until the returned stop is called. A failed reading (a back
 * end without the command) only skips that one.
 */
export function followLibraryWork(
  read: () => Promise<LibraryWorkProgress>,
  onReading: (progress: LibraryWorkProgress) => void,
  intervalMs: number = WORK_POLL_INTERVAL_MS,
  timers: PollTimers = pageTimers,
): () => void {
  let stopped = false;
  let handle: unknown = null;
  const schedule = () => {
    handle = timers.setTimeout(() => void tick(), intervalMs);
  };
  const tick = async () => {
    handle = null;
    try {
      const reading = await read();
      if (!stopped) onReading(reading);
    } catch {
      // Nothing to show this time; the wait goes on.
    }
    if (!stopped) schedule();
  };
  schedule();
  return () => {
    stopped = true;
    if (handle !== null) timers.clearTimeout(handle);
    handle = null;
  };
}
