import { appEventNames, type AppEventKey } from './constants';
import { toKorvaneError } from './errors';
import { shellListen } from './shell';
import type {
  BackgroundErrorEvent,
  ExternalChangesEvent,
  ScanCompletedEvent,
  ScanProgress,
  WatcherStatusEvent,
} from './types';

interface AppEventPayloads {
  scanProgress: ScanProgress;
  scanCompleted: ScanCompletedEvent;
  watcherStatusChanged: WatcherStatusEvent;
  externalChangesDetected: ExternalChangesEvent;
  backgroundError: BackgroundErrorEvent;
}

export type Unsubscribe = () => void;

/** Listens to one back-end event; the handler gets the payload alone. */
export async function subscribe<K extends AppEventKey>(
  key: K,
  handler: (payload: AppEventPayloads[K]) => void,
): Promise<Unsubscribe> {
  try {
    return await shellListen(appEventNames[key], (payload) => handler(payload as AppEventPayloads[K]));
  } catch (error) {
    throw toKorvaneError(error);
  }
}

export const appEvents = Object.freeze({
  subscribe,
  onScanProgress: (handler: (payload: ScanProgress) => void) => subscribe('scanProgress', handler),
  onScanCompleted: (handler: (payload: ScanCompletedEvent) => void) => subscribe('scanCompleted', handler),
  onWatcherStatusChanged: (handler: (payload: WatcherStatusEvent) => void) =>
    subscribe('watcherStatusChanged', handler),
  onExternalChangesDetected: (handler: (payload: ExternalChangesEvent) => void) =>
    subscribe('externalChangesDetected', handler),
  onBackgroundError: (handler: (payload: BackgroundErrorEvent) => void) => subscribe('backgroundError', handler),
});
