// What the root does with each event of the back end and each file drag from
// the system, and how the six subscriptions live and end together.
import type {
  BackgroundErrorEvent,
  DragDropEvent,
  ExternalChangesEvent,
  IndexerStatus,
  ScanCompletedEvent,
  ScanProgress,
  ScanSummary,
  Unsubscribe,
} from '../bridge';

/** The toast title of a failed background operation, the same in both languages. */
export const BACKGROUND_ERROR_TITLE = 'Indexation';

export interface EventTargets {
  showScanProgress: (progress: ScanProgress) => void;
  /** Shows the summary, clears the selection and re-reads the library. */
  showScanSummary: (summary: ScanSummary) => void;
  setIndexerStatus: (status: IndexerStatus) => void;
  refreshLibrary: () => Promise<void>;
  showErrorToast: (error: unknown, title?: string) => void;
  setDropActive: (active: boolean) => void;
  addFilesFromPaths: (paths: readonly string[]) => Promise<void>;
}

export interface EventHandlers {
  scanProgress: (payload: ScanProgress) => void;
  scanCompleted: (payload: ScanCompletedEvent) => void;
  watcherStatusChanged: (payload: { status: IndexerStatus }) => void;
  externalChangesDetected: (payload: ExternalChangesEvent) => void;
  backgroundError: (payload: BackgroundErrorEvent) => void;
  dragDrop: (event: DragDropEvent) => void;
}

export function eventHandlers(targets: EventTargets): EventHandlers {
  return {
    scanProgress: (payload) => targets.showScanProgress(payload),
    scanCompleted: (payload) => targets.showScanSummary(payload.summary),
    watcherStatusChanged: (payload) => targets.setIndexerStatus(payload.status),
    // Nobody waits for this refresh; a failure would only repeat on the next change.
    externalChangesDetected: () => {
      void targets.refreshLibrary().catch(() => undefined);
    },
    backgroundError: (payload) => targets.showErrorToast(payload.error, BACKGROUND_ERROR_TITLE),
    dragDrop: (event) => {
      targets.setDropActive(event.type === 'enter' || event.type === 'over');
      if (event.type === 'drop' && event.paths.length > 0) void targets.addFilesFromPaths(event.paths);
    },
  };
}

export type SubscriptionRequest = () => Promise<Unsubscribe>;

/**
 * Requests every subscription at once and answers the function that ends them
 * all. A subscription granted after the end was called is ended at once, so a
 * root that went away early leaves no listener behind. A refused one is
 * reported (unless the end came first); the others stay.
 */
export function subscribeTogether(
  requests: readonly SubscriptionRequest[],
  onRefused: (error: unknown) => void = () => undefined,
): () => void {
  let ended = false;
  const granted: Unsubscribe[] = [];
  for (const request of requests) {
    let pending: Promise<Unsubscribe>;
    try {
      pending = request();
    } catch (error) {
      pending = Promise.reject(error);
    }
    pending.then(
      (unsubscribe) => {
        if (ended) unsubscribe();
        else granted.push(unsubscribe);
      },
      (error: unknown) => {
        if (!ended) onRefused(error);
      },
    );
  }
  return () => {
    if (ended) return;
    ended = true;
    for (const unsubscribe of granted.splice(0)) unsubscribe();
  };
}
