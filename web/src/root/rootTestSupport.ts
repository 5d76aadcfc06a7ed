// A root wired to real stores over a scripted back end: every command is
// recorded and answered from a table the test may override, a value resolves,
// an Error rejects, a function decides (and may hold the answer).
import { ipcClient } from '../bridge';
import type { AppStatus, IpcClient, LibraryItem, LibraryScope, Settings } from '../bridge';
import {
  createLibraryStore,
  createSelectionStore,
  createSettingsStore,
  createUiStore,
  createVirtualFolderStore,
  defaultSettings,
} from '../stores';
import { folder, item, page, recoveryReport, status, tag } from '../stores/testSupport';
import { createRootActions } from './rootActions';
import type { ClipboardWriter, RootDialogs } from './rootActions';
import { createRootState } from './rootState';

export type Command = keyof IpcClient;
export type Answer = unknown;
export type Answers = Partial<Record<Command, Answer>>;

export interface Call {
  command: Command;
  input: unknown;
}

const frenchSettings: Settings = { ...defaultSettings, updatedAt: 1_700_000_000 };

export function frenchStatus(overrides: Partial<AppStatus> = {}): AppStatus {
  return status({ settings: frenchSettings, ...overrides });
}

export const scanStarted = { scanId: 'scan-1' };

export const plan = {
  destinationPath: 'D:\\Rangement',
  moves: [
    {
      itemId: 1,
      itemName: 'file-1.txt',
      sourcePath: 'C:\\docs\\file-1.txt',
      destinationPath: 'D:\\Rangement\\Documents\\2023\\file-1.txt',
      relativeFolder: 'Documents\\2023',
    },
  ],
  skippedFolders: 0,
  skippedUnavailable: 0,
  conflicts: [],
};

function defaultAnswers(): Answers {
  return {
    initializeApp: frenchStatus(),
    unlockApp: { passwordConfigured: true, isLocked: false },
    lockApp: { passwordConfigured: true, isLocked: true },
    setAppPassword: { passwordConfigured: true, isLocked: false },
    removeAppPassword: { passwordConfigured: false, isLocked: false },
    listTags: [tag(1), tag(2)],
    getLibraryStats: { totalItems: 2, untaggedItems: 0, favoriteItems: 0, missingItems: 0, totalTags: 2 },
    queryItems: page([1, 2], 2, null),
    listVirtualFolders: [folder(1), folder(2, 1)],
    addFiles: scanStarted,
    addFolder: scanStarted,
    rescanRoots: scanStarted,
    cancelScan: { cancellationRequested: true },
    createTag: tag(9),
    updateTag: tag(1),
    deleteTag: { deletedTagId: 1, removedAssociations: 3 },
    assignTags: { requestedItems: 2, changedAssociations: 2, unchangedAssociations: 0 },
    createVirtualFolder: folder(9),
    updateVirtualFolder: folder(1),
    deleteVirtualFolder: { deletedFolders: 1, removedAssignments: 0 },
    assignItemsToVirtualFolder: { requestedItems: 3, changedItems: 2, unchangedItems: 1 },
    removeItemsFromLibrary: { removedItems: 2, removedAssociations: 0 },
    setItemsFavorite: null,
    openItem: null,
    revealItem: null,
    copyPathPayload: { text: 'C:\\docs\\from-backend.txt' },
    refreshItems: [],
    relinkItem: { item: { ...item(1), identityKind: 'windows', hasStableIdentity: true }, identityMatched: true },
    createBackup: {
      path: 'D:\\Korvane.korvane-backup',
      fileName: 'Korvane.korvane-backup',
      createdAt: 1_700_000_000,
      sizeBytes: 4096,
      schemaVersion: 5,
    },
    restoreBackup: { restored: true, safetyBackupPath: 'C:\\backups\\safety.korvane-backup', restartRequired: false },
    recoverLibrary: recoveryReport,
    rebuildIndex: { scanId: 'maintenance-00000000-0000-4000-8000-000000000000' },
    previewOrganization: plan,
    executeOrganization: { movedItems: 3, createdFolders: 1 },
    updateSettings: (patch: unknown) => ({ ...frenchSettings, ...(patch as object) }),
    openDataDirectory: null,
    openRepository: null,
  };
}

export function scriptedBackend(overrides: Answers = {}) {
  const answers: Answers = { ...defaultAnswers(), ...overrides };
  const calls: Call[] = [];
  const client = {} as Record<Command, (input?: unknown) => Promise<unknown>>;
  for (const command of Object.keys(ipcClient) as Command[]) {
    client[command] = async (input?: unknown) => {
      calls.push({ command, input });
      const answer = answers[command];
      if (answer instanceof Error) throw answer;
      if (typeof answer === 'function') return (answer as (input: unknown) => unknown)(input);
      return answer ?? null;
    };
  }
  return {
    client: client as unknown as IpcClient,
    calls,
    /** Later answers of a command. */
    answer: (command: Command, value: Answer) => {
      answers[command] = value;
    },
    commands: () => calls.map((call) => call.command),
    inputsOf: (command: Command) => calls.filter((call) => call.command === command).map((call) => call.input),
  };
}

export interface DialogAnswers {
  files?: string[] | Error;
  folder?: string | null | Error;
  backup?: string | null | Error;
  destination?: string | null | Error;
}

function scriptedDialogs(answers: DialogAnswers) {
  const calls: { dialog: keyof RootDialogs; options: unknown }[] = [];
  const reply = <T>(value: T | Error | undefined, fallback: T): Promise<T> =>
    value instanceof Error ? Promise.reject(value) : Promise.resolve(value === undefined ? fallback : value);
  const dialogs: RootDialogs = {
    chooseFiles: (options) => {
      calls.push({ dialog: 'chooseFiles', options });
      return reply(answers.files, ['C:\\picked\\a.txt', 'C:\\picked\\b.txt']);
    },
    chooseFolder: (title) => {
      calls.push({ dialog: 'chooseFolder', options: title });
      return reply(answers.folder, 'C:\\picked');
    },
    chooseBackup: (options) => {
      calls.push({ dialog: 'chooseBackup', options });
      return reply(answers.backup, 'D:\\old.korvane-backup');
    },
    chooseBackupDestination: (options) => {
      calls.push({ dialog: 'chooseBackupDestination', options });
      return reply(answers.destination, 'D:\\Korvane.korvane-backup');
    },
  };
  return { dialogs, calls };
}

export interface HarnessOptions {
  answers?: Answers;
  dialogs?: DialogAnswers;
  insideShell?: boolean;
  scope?: LibraryScope;
  items?: LibraryItem[];
  confirmBeforeRemove?: boolean;
  clipboardFailure?: Error;
  shellCopiesPaths?: boolean;
}

/** A ready library on screen, French settings, nothing selected. */
export function rootHarness(options: HarnessOptions = {}) {
  const backend = scriptedBackend(options.answers);
  const settings = createSettingsStore(backend.client);
  settings.getState().hydrate({
    ...frenchSettings,
    behavior: { ...frenchSettings.behavior, confirmBeforeRemove: options.confirmBeforeRemove ?? true },
  });
  const library = createLibraryStore({ client: backend.client, settings });
  library.setState({
    phase: 'ready',
    bootstrap: frenchStatus(),
    tags: [tag(1), tag(2)],
    items: options.items ?? [item(1), item(2), item(3)],
    scope: options.scope ?? { kind: 'all' },
  });
  const folders = createVirtualFolderStore(backend.client);
  folders.setState({ folders: [folder(1), folder(2, 1), folder(3, 2), folder(4)] });
  const selection = createSelectionStore();
  let toastCount = 0;
  const ui = createUiStore({ storage: null, createId: () => `toast-${++toastCount}` });
  const state = createRootState();
  const { dialogs, calls: dialogCalls } = scriptedDialogs(options.dialogs ?? {});
  const written: string[] = [];
  const clipboard: ClipboardWriter = {
    writeText: async (text) => {
      if (options.clipboardFailure) throw options.clipboardFailure;
      written.push(text);
    },
  };
  const actions = createRootActions({
    state,
    stores: { library, selection, settings, ui, folders },
    client: backend.client,
    dialogs,
    clipboard,
    notify: (toast) => {
      ui.getState().pushToast(toast);
    },
    insideShell: () => options.insideShell ?? true,
    shellCopiesPaths: () => options.shellCopiesPaths ?? false,
  });
  return {
    backend,
    settings,
    library,
    folders,
    selection,
    ui,
    state,
    dialogCalls,
    written,
    actions,
    toasts: () => ui.getState().toasts.map(({ tone, title, description }) => ({ tone, title, description })),
  };
}

export type Harness = ReturnType<typeof rootHarness>;

/** The commands one refreshLibrary sends. */
export const refreshCommands: Command[] = ['listTags', 'getLibraryStats', 'queryItems', 'listVirtualFolders'];
