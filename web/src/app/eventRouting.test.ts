import { describe, expect, it } from 'vitest';
import type { DragDropEvent, IndexerStatus, ScanProgress, ScanSummary, Unsubscribe } from '../bridge';
import { initialScanProgress } from '../root';
import { BACKGROUND_ERROR_TITLE, eventHandlers, subscribeTogether, type EventTargets } from './eventRouting';

function recordingTargets(refresh: () => Promise<void> = () => Promise.resolve()) {
  const calls: Array<[string, ...unknown[]]> = [];
  const targets: EventTargets = {
    showScanProgress: (progress) => calls.push(['showScanProgress', progress.scanId]),
    showScanSummary: (summary) => calls.push(['showScanSummary', summary.scanId]),
    setIndexerStatus: (status) => calls.push(['setIndexerStatus', status.state]),
    refreshLibrary: () => {
      calls.push(['refreshLibrary']);
      return refresh();
    },
    showErrorToast: (error, title) => calls.push(['showErrorToast', (error as { message: string }).message, title]),
    setDropActive: (active) => calls.push(['setDropActive', active]),
    addFilesFromPaths: (paths) => {
      calls.push(['addFilesFromPaths', [...paths]]);
      return Promise.resolve();
    },
  };
  return { calls, targets };
}

const summary: ScanSummary = {
  scanId: 'scan-9',
  discovered: 1,
  processed: 1,
  added: 1,
  duplicates: 0,
  ignored: 0,
  errors: 0,
  cancelled: false,
  issues: [],
};
const indexer = { state: 'watching' } as IndexerStatus;
const progress: ScanProgress = initialScanProgress('scan-9');

describe('event routing', () => {
  const backEndCases: Array<[string, (h: ReturnType<typeof eventHandlers>) => void, Array<[string, ...unknown[]]>]> = [
    ['scan progress follows the scan', (h) => h.scanProgress(progress), [['showScanProgress', 'scan-9']]],
    ['scan completed shows its summary', (h) => h.scanCompleted({ summary }), [['showScanSummary', 'scan-9']]],
    ['watcher status reaches the store', (h) => h.watcherStatusChanged({ status: indexer }), [['setIndexerStatus', 'watching']]],
    [
      'external changes re-read the library',
      (h) => h.externalChangesDetected({ kind: 'updated', affectedItemIds: [1], occurredAt: 1 }),
      [['refreshLibrary']],
    ],
    [
      'a background error becomes a toast titled "Indexation"',
      (h) =>
        h.backgroundError({
          operation: 'watcher-startup',
          error: { code: 'io', message: 'Disque plein.', recoverable: true, internalCause: null, context: null },
          occurredAt: 1,
        }),
      [['showErrorToast', 'Disque plein.', 'Indexation']],
    ],
  ];
  it.each(backEndCases)('%s', (_name, fire, expected) => {
    const { calls, targets } = recordingTargets();
    fire(eventHandlers(targets));
    expect(calls).toEqual(expected);
  });

  it('keeps the title the same in both languages', () => {
    expect(BACKGROUND_ERROR_TITLE).toBe('Indexation');
  });

  const dragCases: Array<[DragDropEvent, Array<[string, ...unknown[]]>]> = [
    [{ type: 'enter', paths: ['/a'] }, [['setDropActive', true]]],
    [{ type: 'over', paths: [] }, [['setDropActive', true]]],
    [{ type: 'leave', paths: [] }, [['setDropActive', false]]],
    [{ type: 'drop', paths: [] }, [['setDropActive', false]]],
    [
      { type: 'drop', paths: ['/a', '/b'] },
      [
        ['setDropActive', false],
        ['addFilesFromPaths', ['/a', '/b']],
      ],
    ],
  ];
  it.each(dragCases)('drag %j', (event, expected) => {
    const { calls, targets } = recordingTargets();
    eventHandlers(targets).dragDrop(event);
    expect(calls).toEqual(expected);
  });

  it('swallows the failure of a refresh nobody waits for', async () => {
    const { calls, targets } = recordingTargets(() => Promise.reject(new Error('list_virtual_folders failed')));
    eventHandlers(targets).externalChangesDetected({ kind: 'removed', affectedItemIds: [], occurredAt: 1 });
    // An unhandled rejection would fail the run; a turn of the queue lets it surface.
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(calls).toEqual([['refreshLibrary']]);
  });
});

interface Deferred {
  resolve: (unsubscribe: Unsubscribe) => void;
  reject: (error: unknown) => void;
}

function subscriptions(count: number) {
  const pending: Deferred[] = [];
  const ended: number[] = [];
  const requests = Array.from({ length: count }, () => () =>
    new Promise<Unsubscribe>((resolve, reject) => pending.push({ resolve, reject })),
  );
  const grant = (index: number) => pending[index]?.resolve(() => ended.push(index));
  return { pending, ended, requests, grant };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('subscriptions requested together', () => {
  it('are all requested at once and ended together', async () => {
    const { pending, ended, requests, grant } = subscriptions(3);
    const end = subscribeTogether(requests);
    expect(pending).toHaveLength(3);
    [0, 1, 2].forEach(grant);
    await settle();
    expect(ended).toEqual([]);
    end();
    end();
    expect(ended).toEqual([0, 1, 2]);
  });

  it('end as soon as they are granted when the root went away first', async () => {
    const { ended, requests, grant } = subscriptions(2);
    const end = subscribeTogether(requests);
    grant(0);
    await settle();
    end();
    expect(ended).toEqual([0]);
    grant(1);
    await settle();
    expect(ended).toEqual([0, 1]);
  });

  it('report a refusal and keep the others; a refusal after the end is not reported', async () => {
    const { pending, ended, requests, grant } = subscriptions(3);
    const refused: unknown[] = [];
    const end = subscribeTogether(
      [...requests, () => { throw new Error('no shell'); }],
      (error) => refused.push((error as Error).message),
    );
    grant(0);
    pending[1]?.reject(new Error('refused'));
    await settle();
    expect([...refused].sort()).toEqual(['no shell', 'refused']);
    end();
    pending[2]?.reject(new Error('late'));
    await settle();
    expect(refused).toHaveLength(2);
    expect(ended).toEqual([0]);
  });
});
