import { useCallback, useEffect, useRef, useState } from 'react';
import type { NormalizedError } from '../bridge';
import {
  followWindowState,
  runWindowAction,
  type WindowAction,
  type WindowFollowOperations,
  type WindowOperations,
} from './titleBarModel';

export interface TitleBarStateOptions {
  /** Outside the shell no state is read and nothing is subscribed. */
  insideShell: boolean;
  operations: WindowOperations & WindowFollowOperations;
  onWindowError?: ((error: NormalizedError) => void) | undefined;
}

export interface TitleBarState {
  maximized: boolean;
  /** The last failed window action, until the next action. */
  error: NormalizedError | null;
  run: (action: WindowAction) => void;
}

/** The title bar's view state: the window's maximised flag and the last window failure. */
export function useTitleBarState({ insideShell, operations, onWindowError }: TitleBarStateOptions): TitleBarState {
  const [maximized, setMaximized] = useState(false);
  const [error, setError] = useState<NormalizedError | null>(null);
  // The latest handler, without making run change with every render of the parent.
  const handler = useRef(onWindowError);
  useEffect(() => {
    handler.current = onWindowError;
  }, [onWindowError]);

  useEffect(() => {
    if (!insideShell) return undefined;
    return followWindowState(operations, setMaximized);
  }, [insideShell, operations]);

  const run = useCallback(
    (action: WindowAction) => {
      void runWindowAction(action, operations, {
        setError,
        setMaximized,
        onWindowError: (failure) => handler.current?.(failure),
      });
    },
    [operations],
  );

  return { maximized, error, run };
}
