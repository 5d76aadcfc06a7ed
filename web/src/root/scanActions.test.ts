import { describe, expect, it } from 'vitest';
import type { LibraryScope, ScanProgress, ScanSummary } from '../bridge';
import { failure, held, settle } from '../stores/testSupport';
import type { RootActions } from './rootActions';
import { refreshCommands, rootHarness } from './rootTestSupport';
import type { Answers, Command, DialogAnswers, Harness } from './rootTestSupport';
import { initialScanProgress } from './rootState';

const tagScope: LibraryScope = { kind: 'tag', tagId: 1 };
const folderScope: LibraryScope = { kind: 'folder', folderId: 4 };
const directoryScope: LibraryScope = { kind: 'directory', folderId: 2 };

// A view with something to lose: a selection, an entered directory trail.
function busyView(harness: Harness) {
  harness.selection.getState().setSelection([1, 2]);
  harness.state.setState({
    navigationHistory: [{ scope: { kind: 'all' }, title: null }],
    directoryTitle: 'Photos',
  });
}

interface StartCase {
  name: string;
  scope: LibraryScope;
  run: (actions: RootActions) => Promise<void>;
  command: Command;
  input: unknown;
  /** The view switches to all files, selection and trail cleared. */
  resetsView: boolean;
}

const indexing = { includeHiddenFiles: false, includeSystemFiles: false, followReparsePoints: false };

const startCases: StartCase[] = [
  {
    name: 'dropped files outside a virtual folder go to all files',
    scope: tagScope,
    run: (a) => a.addFilesFromPaths(['C:\\a.txt']),
    command: 'addFiles',
    input: { paths: ['C:\\a.txt'], virtualFolderId: null },
    resetsView: true,
  },
  {
    name: 'dropped files inside a virtual folder are filed there and the view stays',
    scope: folderScope,
    run: (a) => a.addFilesFromPaths(['C:\\a.txt', 'C:\\b.txt']),
    command: 'addFiles',
    input: { paths: ['C:\\a.txt', 'C:\\b.txt'], virtualFolderId: 4 },
    resetsView: false,
  },
  {
    name: 'picked files are added with every chosen path',
    scope: directoryScope,
    run: (a) => a.addFiles(),
    command: 'addFiles',
    input: { paths: ['C:\\picked\\a.txt', 'C:\\picked\\b.txt'], virtualFolderId: null },
    resetsView: true,
  },
  {
    name: 'a folder is added recursively with the indexing settings',
    scope: directoryScope,
    run: (a) => a.addFolder(),
    command: 'addFolder',
    input: { path: 'C:\\picked', virtualFolderId: null, recursive: true, ...indexing },
    resetsView: true,
  },
  {
    name: 'a folder added inside a virtual folder is filed there',
    scope: folderScope,
    run: (a) => a.addFolder(),
    command: 'addFolder',
    input: { path: 'C:\\picked', virtualFolderId: 4, recursive: true, ...indexing },
    resetsView: false,
  },
  {
    name: 'a rescan covers every root and keeps the view',
    scope: tagScope,
    run: (a) => a.rescanAllRoots(),
    command: 'rescanRoots',
    input: { watchRootIds: null },
    resetsView: false,
  },
];

describe('starting a scan', () => {
  it.each(startCases)('$name', async ({ scope, run, command, input, resetsView }) => {
    const harness = rootHarness({ scope });
    busyView(harness);
    await run(harness.actions);

    expect(harness.backend.inputsOf(command)).toEqual([input]);
    expect(harness.ui.getState().activeDialog).toBe('scanProgress');
    expect(harness.state.getState().progress).toEqual(initialScanProgress('scan-1'));
    expect(harness.toasts()).toEqual([]);
    const root = harness.state.getState();
    if (resetsView) {
      expect(harness.library.getState().scope).toEqual({ kind: 'all' });
      expect(harness.selection.getState().selectedCount).toBe(0);
      expect([root.navigationHistory, root.directoryTitle]).toEqual([[], null]);
    } else {
      expect(harness.library.getState().scope).toEqual(scope);
      expect(harness.selection.getState().selectedCount).toBe(2);
      expect(root.directoryTitle).toBe('Photos');
    }
  });

  const waitingCases: [string, Command, (a: RootActions) => Promise<void>][] = [
    ['a folder', 'addFolder', (a) => a.addFolder()],
    ['picked files', 'addFiles', (a) => a.addFiles()],
    ['a rescan', 'rescanRoots', (a) => a.rescanAllRoots()],
  ];
  it.each(waitingCases)('the dialog shows %s at once, its scan not yet named, and goes if the start fails', async (_name, command, run) => {
    for (const outcome of ['answered', 'refused'] as const) {
      const pending: { resolve?: (value: unknown) => void; reject?: (error: Error) => void } = {};
      const harness = rootHarness({
        answers: { [command]: () => new Promise((resolve, reject) => Object.assign(pending, { resolve, reject })) },
      });
      const started = run(harness.actions);
      await settle();
      expect(harness.ui.getState().activeDialog).toBe('scanProgress');
      expect(harness.state.getState().progress).toEqual({ ...initialScanProgress(''), canCancel: false });
      if (outcome === 'answered') {
        pending.resolve?.({ scanId: 'scan-1' });
        await started;
        expect(harness.state.getState().progress).toEqual(initialScanProgress('scan-1'));
        expect(harness.ui.getState().activeDialog).toBe('scanProgress');
      } else {
        pending.reject?.(failure('scanInProgress', 'Une analyse est déjà en cours.'));
        await started;
        expect(harness.state.getState().progress).toBeNull();
        expect(harness.ui.getState().activeDialog).toBeNull();
        expect(harness.toasts()).toHaveLength(1);
      }
    }
  });

  it('the folder settings of the moment are sent', async () => {
    const harness = rootHarness();
    const settings = harness.settings.getState().settings;
    harness.settings.getState().hydrate({
      ...settings,
      indexing: { ...settings.indexing, includeHiddenFiles: true, followReparsePoints: true },
    });
    await harness.actions.addFolder();
    expect(harness.backend.inputsOf('addFolder')).toEqual([
      {
        path: 'C:\\picked',
        virtualFolderId: null,
        recursive: true,
        includeHiddenFiles: true,
        includeSystemFiles: false,
        followReparsePoints: true,
      },
    ]);
  });

  it('the pickers carry their titles', async () => {
    const harness = rootHarness();
    await harness.actions.addFiles();
    await harness.actions.addFolder();
    expect(harness.dialogCalls).toEqual([
      { dialog: 'chooseFiles', options: { title: 'Ajouter des fichiers' } },
      { dialog: 'chooseFolder', options: 'Ajouter un dossier' },
    ]);
  });

  const nothingCases: [string, DialogAnswers, (a: RootActions) => Promise<void>][] = [
    ['an empty drop', {}, (a) => a.addFilesFromPaths([])],
    ['a cancelled file picker', { files: [] }, (a) => a.addFiles()],
    ['a cancelled folder picker', { folder: null }, (a) => a.addFolder()],
  ];
  it.each(nothingCases)('%s starts nothing and says nothing', async (_name, dialogs, run) => {
    const harness = rootHarness({ dialogs, scope: tagScope });
    busyView(harness);
    await run(harness.actions);
    expect(harness.backend.calls).toEqual([]);
    expect(harness.toasts()).toEqual([]);
    expect(harness.ui.getState().activeDialog).toBeNull();
    expect(harness.library.getState().scope).toEqual(tagScope);
  });

  const busy = failure('scanInProgress', 'Une analyse est déjà en cours.');
  const refused = failure('pathNotAllowed', 'Ce dossier ne peut pas être ajouté.');
  const brokenPicker = failure('unknown', 'Fenêtre de choix indisponible.');
  const failureCases: [string, Error, Answers, DialogAnswers, (a: RootActions) => Promise<void>, string][] = [
    ['add_files refused', busy, { addFiles: busy }, {}, (a) => a.addFilesFromPaths(['C:\\a.txt']), 'Ajouter des fichiers'],
    ['the file picker failing', brokenPicker, {}, { files: brokenPicker }, (a) => a.addFiles(), 'Ajouter des fichiers'],
    ['add_folder refused', refused, { addFolder: refused }, {}, (a) => a.addFolder(), 'Ajouter un dossier'],
    ['the folder picker failing', brokenPicker, {}, { folder: brokenPicker }, (a) => a.addFolder(), 'Ajouter un dossier'],
    ['rescan_roots refused', busy, { rescanRoots: busy }, {}, (a) => a.rescanAllRoots(), 'Activité et indexation'],
  ];
  it.each(failureCases)('%s raises one toast and keeps the view', async (_name, error, answers, dialogs, run, title) => {
    const harness = rootHarness({ answers, dialogs, scope: tagScope });
    busyView(harness);
    await run(harness.actions);
    expect(harness.toasts()).toEqual([{ tone: 'danger', title, description: error.message }]);
    expect(harness.ui.getState().activeDialog).toBeNull();
    expect(harness.state.getState().progress).toBeNull();
    expect(harness.library.getState().scope).toEqual(tagScope);
    expect(harness.selection.getState().selectedCount).toBe(2);
  });
});

const running: ScanProgress = { ...initialScanProgress('scan-1'), phase: 'indexing', discovered: 40, processed: 12 };
const finished: ScanSummary = {
  scanId: 'scan-1',
  discovered: 40,
  processed: 40,
  added: 38,
  duplicates: 2,
  ignored: 0,
  errors: 0,
  cancelled: false,
  issues: [],
};

describe('following a scan', () => {
  it('progress and summary that arrived before the answer are kept', () => {
    const harness = rootHarness();
    harness.state.setState({ progress: running, summary: finished, cancelling: true });
    harness.actions.followScan('scan-1');
    expect(harness.state.getState()).toMatchObject({ progress: running, summary: finished, cancelling: true });
    expect(harness.ui.getState().activeDialog).toBe('scanProgress');
  });

  it('another scan starts from zero with no summary and its cancel button offered', () => {
    const harness = rootHarness();
    harness.state.setState({ progress: running, summary: finished, cancelling: true });
    harness.actions.followScan('scan-2');
    expect(harness.state.getState()).toMatchObject({
      progress: initialScanProgress('scan-2'),
      summary: null,
      cancelling: false,
    });
  });

  it('a summary of this scan stays even when its progress was dropped', () => {
    const harness = rootHarness();
    harness.state.setState({ progress: null, summary: finished });
    harness.actions.followScan('scan-1');
    expect(harness.state.getState()).toMatchObject({ progress: initialScanProgress('scan-1'), summary: finished });
  });
});

describe('cancelling the scan', () => {
  it('asks the back end to cancel the followed scan', async () => {
    const harness = rootHarness();
    harness.state.setState({ progress: running });
    await harness.actions.cancelScan();
    expect(harness.backend.inputsOf('cancelScan')).toEqual([{ scanId: 'scan-1' }]);
    expect(harness.state.getState().cancelling).toBe(true);
    expect(harness.toasts()).toEqual([]);
  });

  it('marks the cancellation before the back end answers', async () => {
    const answer = held<unknown, unknown>();
    const harness = rootHarness({ answers: { cancelScan: answer } });
    harness.state.setState({ progress: running });
    const done = harness.actions.cancelScan();
    expect(harness.state.getState().cancelling).toBe(true);
    answer.calls[0]?.resolve({ cancellationRequested: true });
    await done;
  });

  it('without a followed scan nothing is sent', async () => {
    const harness = rootHarness();
    await harness.actions.cancelScan();
    expect(harness.backend.calls).toEqual([]);
    expect(harness.state.getState().cancelling).toBe(false);
  });

  it('a refused cancellation is reported and the button offered again', async () => {
    const harness = rootHarness({ answers: { cancelScan: failure('unknown', 'Annulation impossible.') } });
    harness.state.setState({ progress: running });
    await harness.actions.cancelScan();
    expect(harness.toasts()).toEqual([{ tone: 'danger', title: 'Annuler l’analyse', description: 'Annulation impossible.' }]);
    expect(harness.state.getState().cancelling).toBe(false);
  });
});

describe('scan events', () => {
  it('progress of a scan the user started takes over the dialog and drops an older summary', () => {
    const harness = rootHarness();
    harness.actions.followScan('scan-1');
    harness.actions.closeScan();
    harness.state.setState({ summary: finished });
    harness.actions.showScanProgress(running);
    expect(harness.state.getState()).toMatchObject({ progress: running, summary: null });
    expect(harness.ui.getState().activeDialog).toBe('scanProgress');
  });

  it('a completed scan shows its summary, ends the cancellation, clears the selection and re-reads', async () => {
    const harness = rootHarness();
    harness.actions.followScan('scan-1');
    harness.actions.closeScan();
    harness.state.setState({ progress: running, cancelling: true });
    harness.selection.getState().setSelection([1]);
    harness.actions.showScanSummary(finished);
    expect(harness.state.getState()).toMatchObject({ progress: running, summary: finished, cancelling: false });
    expect(harness.ui.getState().activeDialog).toBe('scanProgress');
    expect(harness.selection.getState().selectedCount).toBe(0);
    await settle();
    expect([...harness.backend.commands()].sort()).toEqual([...refreshCommands].sort());
  });

  it('a failing re-read after a completed scan says nothing', async () => {
    const harness = rootHarness({ answers: { listVirtualFolders: failure('databaseBusy', 'Occupée.') } });
    harness.actions.showScanSummary(finished);
    await settle();
    expect(harness.toasts()).toEqual([]);
  });

  it('closing the scan dialog forgets the scan', () => {
    const harness = rootHarness();
    harness.state.setState({ progress: running, summary: finished });
    harness.ui.getState().openDialog('scanProgress');
    harness.actions.closeScan();
    expect(harness.state.getState()).toMatchObject({ progress: null, summary: null });
    expect(harness.ui.getState().activeDialog).toBeNull();
  });
});

// A scan the user did not start (the start-up rescan, the rescan after an
// unlock or a restore) runs behind the sidebar's activity entry.
describe('scans the user did not start', () => {
  const failedSummary: ScanSummary = {
    ...finished,
    errors: 1,
    issues: [{ code: 'permissionDenied', displayPath: 'C:\\privé', message: 'Accès refusé.' }],
  };
  const cases: [string, (a: RootActions) => void, string | null][] = [
    ['its progress leaves the dialog closed', (a) => a.showScanProgress(running), null],
    ['its summary leaves the dialog closed', (a) => a.showScanSummary(finished), null],
    ['a summary reporting errors opens the dialog', (a) => a.showScanSummary(failedSummary), 'scanProgress'],
  ];
  it.each(cases)('%s', (_name, run, dialog) => {
    const harness = rootHarness();
    run(harness.actions);
    expect(harness.ui.getState().activeDialog).toBe(dialog);
  });

  it('keeps its progress for the activity entry, which opens its dialog while it runs', async () => {
    const harness = rootHarness();
    harness.actions.showScanProgress(running);
    expect(harness.state.getState()).toMatchObject({ progress: running, summary: null });
    await harness.actions.openActivity();
    expect(harness.ui.getState().activeDialog).toBe('scanProgress');
    expect(harness.backend.inputsOf('rescanRoots')).toEqual([]);
  });

  it('once the dialog is open it shows the summary too', () => {
    const harness = rootHarness();
    harness.actions.showScanProgress(running);
    harness.ui.getState().openDialog('scanProgress');
    harness.actions.showScanSummary(finished);
    expect(harness.ui.getState().activeDialog).toBe('scanProgress');
    expect(harness.state.getState().summary).toEqual(finished);
  });

  it('after it ended, or with no scan, the activity entry rescans every root', async () => {
    const harness = rootHarness();
    await harness.actions.openActivity();
    harness.actions.showScanProgress({ ...running, scanId: 'scan-7' });
    harness.actions.showScanSummary({ ...finished, scanId: 'scan-7' });
    await harness.actions.openActivity();
    expect(harness.backend.inputsOf('rescanRoots')).toEqual([{ watchRootIds: null }, { watchRootIds: null }]);
  });

  it('progress that comes while a start from the interface awaits its answer belongs to that start', async () => {
    const answer = held<unknown, unknown>();
    const harness = rootHarness({ answers: { rescanRoots: answer } });
    const started = harness.actions.rescanAllRoots();
    harness.actions.showScanProgress(running);
    expect(harness.ui.getState().activeDialog).toBe('scanProgress');
    answer.calls[0]?.resolve({ scanId: 'scan-1' });
    await started;
    harness.actions.closeScan();
    // Still that scan after the answer: its summary opens the dialog again.
    harness.actions.showScanSummary(finished);
    expect(harness.ui.getState().activeDialog).toBe('scanProgress');
  });

  it('a scan whose summary arrived before the start answer still shows its summary', () => {
    const harness = rootHarness();
    harness.actions.showScanSummary(finished);
    expect(harness.ui.getState().activeDialog).toBeNull();
    harness.actions.followScan('scan-1');
    expect(harness.ui.getState().activeDialog).toBe('scanProgress');
    expect(harness.state.getState().summary).toEqual(finished);
  });
});
