import { useEffect, useRef, useState } from 'react';
import { createToastTimers, type TimerApi } from './toastModel';

const windowTimers: TimerApi = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/**
 * Gives every drawn toast its own life: a timer starts when an id first
 * appears and is cancelled when the id leaves the list; unmounting stops them
 * all, so toasts drawn again later start afresh.
 */
export function useToastTimers(ids: readonly string[], onExpire: (id: string) => void, timers: TimerApi = windowTimers): void {
  const expire = useRef(onExpire);
  useEffect(() => {
    expire.current = onExpire;
  }, [onExpire]);
  const [lifetimes] = useState(() => createToastTimers((id) => expire.current(id), timers));

  // Syncing is idempotent, so a new array holding the same ids restarts nothing.
  useEffect(() => {
    lifetimes.sync(ids);
  }, [lifetimes, ids]);
  useEffect(() => () => lifetimes.dispose(), [lifetimes]);
}
