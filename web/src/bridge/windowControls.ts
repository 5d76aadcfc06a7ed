import type { ShellDragPayload, ShellWindowEventName } from './korvane-shell';
import { toKorvaneError } from './errors';
import { invokeCommand } from './ipcClient';
import { shellListen } from './shell';

const windowLabel = 'main';

export type DragDropType = 'enter' | 'over' | 'drop' | 'leave';

export interface DragDropEvent {
  type: DragDropType;
  /** Absolute paths; the shell gives them for "enter" and "drop" only. */
  paths: string[];
}

export interface WindowSize {
  width: number;
  height: number;
}

const dragEvents: ReadonlyArray<[ShellWindowEventName, DragDropType]> = [
  ['shell://drag-enter', 'enter'],
  ['shell://drag-over', 'over'],
  ['shell://drag-drop', 'drop'],
  ['shell://drag-leave', 'leave'],
];

function windowOperation<R>(operation: string): Promise<R> {
  return invokeCommand<R>(`plugin:window|${operation}`, { label: windowLabel });
}

function pathsOf(type: DragDropType, payload: unknown): string[] {
  if (type !== 'enter' && type !== 'drop') return [];
  const paths = (payload as ShellDragPayload | null)?.paths;
  return Array.isArray(paths) ? paths.filter((path): path is string => typeof path === 'string') : [];
}

async function onDragDrop(handler: (event: DragDropEvent) => void): Promise<() => void> {
  const granted = await Promise.allSettled(
    dragEvents.map(([name, type]) => shellListen(name, (payload) => handler({ type, paths: pathsOf(type, payload) }))),
  );
  const unlisteners = granted.flatMap((result) => (result.status === 'fulfilled' ? [result.value] : []));
  const refused = granted.find((result) => result.status === 'rejected');
  // All four or none: a half-granted subscription would report drops without their enter.
  if (refused) {
    unlisteners.forEach((unlisten) => unlisten());
    throw toKorvaneError((refused as PromiseRejectedResult).reason);
  }
  return () => unlisteners.forEach((unlisten) => unlisten());
}

async function onResized(handler: (size: WindowSize) => void): Promise<() => void> {
  try {
    return await shellListen('shell://window-resized', (payload) => handler(payload as WindowSize));
  } catch (error) {
    throw toKorvaneError(error);
  }
}

export const windowControls = Object.freeze({
  minimize: () => windowOperation<null>('minimize'),
  toggleMaximize: () => windowOperation<null>('toggle_maximize'),
  isMaximized: async () => (await windowOperation<unknown>('is_maximized')) === true,
  close: () => windowOperation<null>('close'),
  startDragging: () => windowOperation<null>('start_dragging'),
  onResized,
  onDragDrop,
});
