import { createStore } from 'zustand/vanilla';
import type {
  LibraryItem,
  LibraryScope,
  LibraryWorkProgress,
  NormalizedError,
  OrganizationPlan,
  RecoverLibraryResult,
  ScanProgress,
  ScanSummary,
  Tag,
  VirtualFolder,
} from '../bridge';

/** Where the user was before entering an indexed folder item. */
export interface NavigationEntry {
  scope: LibraryScope;
  title: string | null;
}

export interface ContextMenuTarget {
  item: LibraryItem;
  x: number;
  y: number;
}

export type ConfirmationTone = 'danger' | 'primary';

/** A question put to the user; `run` is what the confirm button performs. */
export interface PendingConfirmation {
  title: string;
  /** The name of what the question is about, shown isolated above the description. */
  subject?: string;
  description: string;
  label: string;
  tone: ConfirmationTone;
  run: () => Promise<void>;
}

/** View state of the root, beside the shared stores; lost when the page reloads. */
export interface RootState {
  /** The tag the tag dialog edits; null when it creates one. */
  editingTag: Tag | null;
  /** The folder the folder dialog edits; null when it creates one. */
  editingFolder: VirtualFolder | null;
  /** Where the folder dialog creates; null for the top level. */
  newFolderParentId: number | null;
  /** A folder save or a folder assignment is under way. */
  folderBusy: boolean;
  /** The name shown for a "directory" scope. */
  directoryTitle: string | null;
  /** One entry per folder item entered, oldest first. */
  navigationHistory: NavigationEntry[];
  contextMenu: ContextMenuTarget | null;
  pendingConfirmation: PendingConfirmation | null;
  confirmationBusy: boolean;
  /** The followed scan. */
  progress: ScanProgress | null;
  summary: ScanSummary | null;
  cancelling: boolean;
  /** Files from the system are being dragged over the window. */
  dropActive: boolean;
  unlockBusy: boolean;
  unlockError: NormalizedError | null;
  /** The error screen's restore is under way. */
  recoveryBusy: boolean;
  /** The last failure of a way out of the error screen. */
  recoveryError: NormalizedError | null;
  /** The error screen's recovery of the refused library is under way (recoveryBusy is set too). */
  recoveringLibrary: boolean;
  /** What the recovery of the refused library brought back, until its library is opened. */
  recoveryReport: RecoverLibraryResult | null;
  plan: OrganizationPlan | null;
  /** The ids the plan was computed for. */
  plannedItemIds: number[];
  organizationBusy: boolean;
  /** A restore runs: its progress dialog shows, in the confirmation's place. */
  restoring: boolean;
  /** The restore's last reading; null before the first. */
  restoreProgress: LibraryWorkProgress | null;
  /** The back end's last reading while the library opens; null when none was read. */
  startupWork: LibraryWorkProgress | null;
}

export function initialRootState(): RootState {
  return {
    editingTag: null,
    editingFolder: null,
    newFolderParentId: null,
    folderBusy: false,
    directoryTitle: null,
    navigationHistory: [],
    contextMenu: null,
    pendingConfirmation: null,
    confirmationBusy: false,
    progress: null,
    summary: null,
    cancelling: false,
    dropActive: false,
    unlockBusy: false,
    unlockError: null,
    recoveryBusy: false,
    recoveryError: null,
    recoveringLibrary: false,
    recoveryReport: null,
    plan: null,
    plannedItemIds: [],
    organizationBusy: false,
    restoring: false,
    restoreProgress: null,
    startupWork: null,
  };
}

/** What a scan looks like before its first progress event arrives. */
export function initialScanProgress(scanId: string): ScanProgress {
  return {
    scanId,
    phase: 'discovering',
    discovered: 0,
    processed: 0,
    added: 0,
    duplicates: 0,
    ignored: 0,
    errors: 0,
    currentDisplayName: null,
    canCancel: true,
  };
}

/** One per mounted root: the state dies with it. */
export function createRootState() {
  return createStore<RootState>()(() => initialRootState());
}

export type RootStateStore = ReturnType<typeof createRootState>;
