import type { ToastTone } from '../stores';

/** How long a toast stays once drawn. */
export const TOAST_LIFETIME_MS = 5000;

export type ToastIcon = 'info' | 'success' | 'warning' | 'danger';

export interface ToneLook {
  icon: ToastIcon;
  /** The theme variable of the icon's colour. */
  colorVar: string;
  /** Failures interrupt assistive technology; everything else waits its turn. */
  role: 'status' | 'alert';
}

const looks: Readonly<Record<ToastTone, ToneLook>> = Object.freeze({
  neutral: { icon: 'info', colorVar: '--app-fg-muted', role: 'status' },
  success: { icon: 'success', colorVar: '--app-success', role: 'status' },
  warning: { icon: 'warning', colorVar: '--app-warning', role: 'status' },
  danger: { icon: 'danger', colorVar: '--app-danger', role: 'alert' },
});

export function toneLook(tone: ToastTone): ToneLook {
  return looks[tone];
}

/** The second line, or none when it would be empty. */
export function toastDescription(description: string | null): string | null {
  return description === null || description === '' ? null : description;
}

/** The timer functions the stack uses (the window's fit). */
export interface TimerApi {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface ToastTimers {
  /** Starts a timer for every id not yet timed; cancels those of ids gone from the list. */
  sync(ids: readonly string[]): void;
  /** Cancels every timer (the stack leaves the screen). */
  dispose(): void;
  /** The ids being timed, in the order their timers started. */
  timedIds(): string[];
}

/**
 * One timer per drawn toast, started when it is first drawn and never
 * restarted by later pushes or re-renders: a new toast neither shortens nor
 * lengthens the older ones' lives.
 */
export function createToastTimers(onExpire: (id: string) => void, timers: TimerApi, lifetimeMs = TOAST_LIFETIME_MS): ToastTimers {
  const running = new Map<string, unknown>();
  return {
    sync(ids) {
      const present = new Set(ids);
      for (const [id, handle] of running) {
        if (!present.has(id)) {
          timers.clearTimeout(handle);
          running.delete(id);
        }
      }
      for (const id of ids) {
        if (running.has(id)) continue;
        running.set(
          id,
          timers.setTimeout(() => {
            running.delete(id);
            onExpire(id);
          }, lifetimeMs),
        );
      }
    },
    dispose() {
      for (const handle of running.values()) timers.clearTimeout(handle);
      running.clear();
    },
    timedIds: () => [...running.keys()],
  };
}
