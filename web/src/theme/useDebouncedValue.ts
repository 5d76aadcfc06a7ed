import { useEffect, useState } from 'react';
import { SEARCH_DEBOUNCE_MS } from '../bridge';

// Timers cannot wait longer than a signed 32-bit count of milliseconds.
const longestDelayMs = 2_147_483_647;

/** Negative or unreadable delays fire at once; overlong ones wait the longest a timer can. */
export function normalizeDelay(delayMs: number): number {
  if (Number.isNaN(delayMs) || delayMs <= 0) return 0;
  return Math.min(delayMs, longestDelayMs);
}

/** The value as it stood once it had not changed for the delay; the first value at once. */
export function useDebouncedValue<T>(value: T, delayMs: number = SEARCH_DEBOUNCE_MS): T {
  // Initialiser and updater forms, so a function value is stored rather than called.
  const [settled, setSettled] = useState(() => value);

  useEffect(() => {
    const timer = setTimeout(() => setSettled(() => value), normalizeDelay(delayMs));
    return () => clearTimeout(timer);
  }, [value, delayMs]);

  return settled;
}
