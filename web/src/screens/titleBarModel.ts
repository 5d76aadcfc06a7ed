import { normalizeError, type NormalizedError } from '../bridge';
import type { TranslationKey } from '../i18n';

/**
 * Marks the elements of the title bar that move the window when pressed. The
 * shell recognises no attribute itself: the title bar reads it on each press
 * and asks the shell to start the drag.
 */
export const DRAG_REGION_ATTRIBUTE = 'data-korvane-drag-region';

export type WindowAction = 'minimize' | 'toggleMaximize' | 'close';
export type WindowButtonIcon = 'minimize' | 'maximize' | 'restore' | 'close';

export interface WindowButton {
  action: WindowAction;
  icon: WindowButtonIcon;
  /** Both the accessible label and the tooltip. */
  labelKey: TranslationKey;
}

/** The three window buttons, left to right; the middle one follows the maximised state. */
export function windowButtons(maximized: boolean): WindowButton[] {
  return [
    { action: 'minimize', icon: 'minimize', labelKey: 'titlebar.minimize' },
    maximized
      ? { action: 'toggleMaximize', icon: 'restore', labelKey: 'titlebar.restore' }
      : { action: 'toggleMaximize', icon: 'maximize', labelKey: 'titlebar.maximize' },
    { action: 'close', icon: 'close', labelKey: 'titlebar.close' },
  ];
}

/** The least of an element the title bar's decisions look at. */
export interface ElementLike {
  tagName: string;
  parentElement: ElementLike | null;
  hasAttribute(name: string): boolean;
}

/** True for a button or anything inside one. */
export function isWithinButton(element: ElementLike | null): boolean {
  for (let node = element; node; node = node.parentElement) {
    if (node.tagName.toUpperCase() === 'BUTTON') return true;
  }
  return false;
}

export interface PressLike {
  /** 0 for the primary button. */
  button: number;
  /** The click count of this press: 2 for the second press of a double click. */
  detail: number;
  target: ElementLike | null;
}

/**
 * A primary press on a marked element itself moves the window. Only the first
 * press: a drag begun on the second one would swallow the double click that
 * maximises. The mark is not inherited, so the buttons inside the marked
 * header never drag.
 */
export function startsWindowDrag(press: PressLike): boolean {
  return press.button === 0 && press.detail <= 1 && press.target !== null && press.target.hasAttribute(DRAG_REGION_ATTRIBUTE);
}

/** A double click on the header maximises or restores, except on a button. */
export function doubleClickToggles(target: ElementLike | null): boolean {
  return !isWithinButton(target);
}

/** The window operations the title bar uses (windowControls fits). */
export interface WindowOperations {
  minimize(): Promise<unknown>;
  toggleMaximize(): Promise<unknown>;
  close(): Promise<unknown>;
  isMaximized(): Promise<boolean>;
}

export interface WindowActionSink {
  setError(error: NormalizedError | null): void;
  setMaximized(maximized: boolean): void;
  onWindowError?: ((error: NormalizedError) => void) | undefined;
}

/**
 * Runs one window button: the previous error goes first; maximise or restore
 * then reads the state back, since the shell answers before the window has
 * changed. Any failure is stored and handed to onWindowError; the maximised
 * flag changes only by a successful read. Never rejects.
 */
export async function runWindowAction(action: WindowAction, operations: WindowOperations, sink: WindowActionSink): Promise<void> {
  sink.setError(null);
  try {
    if (action === 'minimize') {
      await operations.minimize();
    } else if (action === 'close') {
      await operations.close();
    } else {
      await operations.toggleMaximize();
      sink.setMaximized(await operations.isMaximized());
    }
  } catch (error) {
    const normalized = normalizeError(error);
    sink.setError(normalized);
    sink.onWindowError?.(normalized);
  }
}

export interface WindowFollowOperations {
  isMaximized(): Promise<boolean>;
  onResized(handler: () => void): Promise<() => void>;
}

/**
 * Keeps the maximised flag in step with the window (a snap or a system
 * double click changes it without the title bar): one read now and one on
 * every resize notification; failed reads are ignored. Answers the function
 * that stops following; a subscription granted after that is released at once,
 * and no read that lands after it is applied.
 */
export function followWindowState(operations: WindowFollowOperations, setMaximized: (maximized: boolean) => void): () => void {
  let active = true;
  let release: (() => void) | null = null;
  // Answers of overlapping reads may cross; only the latest read speaks.
  let latestRead = 0;

  const read = () => {
    const ticket = ++latestRead;
    operations.isMaximized().then(
      (maximized) => {
        if (active && ticket === latestRead) setMaximized(maximized);
      },
      () => {},
    );
  };

  read();
  operations.onResized(read).then(
    (unlisten) => {
      if (active) release = unlisten;
      else unlisten();
    },
    () => {},
  );

  return () => {
    active = false;
    release?.();
    release = null;
  };
}
