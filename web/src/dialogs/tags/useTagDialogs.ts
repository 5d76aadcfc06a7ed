// View state of the three dialogs, apart from their markup.
import { useRef, useState } from 'react';
import type { NormalizedError, Tag, TagIconName, VirtualFolder } from '../../bridge';
import type { TranslationKey } from '../../i18n';
import {
  canChangeTags,
  folderFormStart,
  folderSubmission,
  liveTicked,
  runTagChange,
  tagFormStart,
  tagSubmission,
  toggleTicked,
  type FolderForm,
  type FolderSaveRecord,
  type TagChangeClient,
  type TagChangeMode,
  type TagForm,
  type TagSaveRecord,
} from './tagDialogsModel';

/**
 * Calls reset when the dialog opens or its subject changes, during the render
 * itself, so the first frame of an opening already shows the fresh fields.
 */
function useResetOnOpen<S>(open: boolean, subject: S, reset: () => void): void {
  const [shown, setShown] = useState({ open, subject });
  if (shown.open !== open || shown.subject !== subject) {
    setShown({ open, subject });
    if (open) reset();
  }
}

type Submission<R> = { kind: 'refused'; errorKey: TranslationKey } | { kind: 'save'; record: R };

interface SavingFormInput<F, S, R> {
  open: boolean;
  /** What the dialog edits; the fields start again when it changes. */
  subject: S;
  start: (subject: S) => F;
  /** Refuses the form as typed, or gives the record to save. */
  check: (form: F) => Submission<R>;
  onSave: (record: R) => Promise<void>;
  /** Submissions are dropped while it holds. */
  blocked?: boolean;
}

interface SavingForm<F> {
  form: F;
  errorKey: TranslationKey | null;
  saving: boolean;
  /** The setter of one field. */
  field: <K extends keyof F>(key: K) => (value: F[K]) => void;
  submit(): Promise<void>;
}

/** The form, its message and the one save at a time that the tag and folder dialogs share. */
function useSavingForm<F, S, R>({ open, subject, start, check, onSave, blocked = false }: SavingFormInput<F, S, R>): SavingForm<F> {
  const [form, setForm] = useState<F>(() => start(subject));
  const [errorKey, setErrorKey] = useState<TranslationKey | null>(null);
  const [saving, setSaving] = useState(false);
  // Set before any render: a second Enter right after the first must not save twice,
  // even before the caller's busy flag reaches the dialog.
  const pending = useRef(false);
  useResetOnOpen(open, subject, () => {
    setForm(start(subject));
    setErrorKey(null);
  });

  const submit = async () => {
    if (blocked || pending.current) return;
    const outcome = check(form);
    if (outcome.kind === 'refused') {
      setErrorKey(outcome.errorKey);
      return;
    }
    setErrorKey(null);
    pending.current = true;
    setSaving(true);
    try {
      await onSave(outcome.record);
    } catch {
      // Already shown as a toast; the dialog keeps what was typed.
    } finally {
      pending.current = false;
      setSaving(false);
    }
  };

  return {
    form,
    errorKey,
    saving,
    field: (key) => (value) => setForm((current) => ({ ...current, [key]: value })),
    submit,
  };
}

export interface TagDialogStateInput {
  open: boolean;
  /** Null creates a tag; a tag is edited. */
  tag: Tag | null;
  /** Every tag of the library, for the duplicate test. */
  tags: readonly Tag[];
  /** Creates or updates; rejects on failure, already reported by the caller. */
  onSave: (record: TagSaveRecord) => Promise<void>;
}

export interface TagDialogState {
  form: TagForm;
  errorKey: TranslationKey | null;
  saving: boolean;
  setName(name: string): void;
  setColor(color: string): void;
  setIcon(icon: TagIconName): void;
  /** Checks the name and hands the record over; resolves once the save has ended either way. */
  submit(): Promise<void>;
}

export function useTagDialogState({ open, tag, tags, onSave }: TagDialogStateInput): TagDialogState {
  const { form, errorKey, saving, field, submit } = useSavingForm({
    open,
    subject: tag,
    start: tagFormStart,
    check: (typed: TagForm) => tagSubmission(typed, tag, tags),
    onSave,
  });
  return { form, errorKey, saving, setName: field('name'), setColor: field('color'), setIcon: field('icon'), submit };
}

export interface FolderDialogStateInput {
  open: boolean;
  /** Null creates a folder; a folder is edited. */
  folder: VirtualFolder | null;
  /** Where the new folder goes (null: top level); when editing, the folder's own parent. */
  parentId: number | null;
  /** Every virtual folder, for the sibling test and the parent's name. */
  folders: readonly VirtualFolder[];
  /** A folder operation of the caller is running: the footer waits. */
  busy: boolean;
  /** Creates or updates; rejects on failure, already reported by the caller. */
  onSave: (record: FolderSaveRecord) => Promise<void>;
}

export interface FolderDialogState {
  form: FolderForm;
  errorKey: TranslationKey | null;
  /** The caller's busy flag, or a save of this dialog under way. */
  waiting: boolean;
  setName(name: string): void;
  setColor(color: string): void;
  setPinned(pinned: boolean): void;
  submit(): Promise<void>;
}

export function useFolderDialogState({ open, folder, parentId, folders, busy, onSave }: FolderDialogStateInput): FolderDialogState {
  const { form, errorKey, saving, field, submit } = useSavingForm({
    open,
    // "Nouveau sous-dossier" hands in no folder: the fields start again as well.
    subject: folder,
    start: folderFormStart,
    check: (typed: FolderForm) => folderSubmission(typed, folder, parentId, folders),
    onSave,
    // Enter in the name field still submits while the footer is disabled.
    blocked: busy,
  });
  return {
    form,
    errorKey,
    waiting: busy || saving,
    setName: field('name'),
    setColor: field('color'),
    setPinned: field('pinned'),
    submit,
  };
}

export interface EditTagsStateInput {
  open: boolean;
  itemIds: readonly number[];
  tags: readonly Tag[];
  onComplete: () => void;
  onClose: () => void;
  client: TagChangeClient;
}

export interface EditTagsState {
  /** Ticked tag ids in the order ticked. */
  ticked: readonly number[];
  busy: boolean;
  error: NormalizedError | null;
  /** Both footer buttons. */
  enabled: boolean;
  toggle(tagId: number): void;
  change(mode: TagChangeMode): Promise<void>;
}

export function useEditTagsState({ open, itemIds, tags, onComplete, onClose, client }: EditTagsStateInput): EditTagsState {
  const [ticked, setTicked] = useState<number[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<NormalizedError | null>(null);
  // A click landing before the disabled buttons are drawn must not send twice.
  const running = useRef(false);
  useResetOnOpen(open, null, () => {
    setTicked([]);
    setError(null);
  });

  const sendable = liveTicked(ticked, tags);

  const change = async (mode: TagChangeMode) => {
    if (running.current || !canChangeTags(false, itemIds, sendable)) return;
    running.current = true;
    setBusy(true);
    setError(null);
    try {
      const outcome = await runTagChange(client, mode, itemIds, sendable);
      if (outcome.kind === 'failed') {
        setError(outcome.error);
      } else if (outcome.kind === 'done') {
        onComplete();
        onClose();
      }
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  return {
    ticked,
    busy,
    error,
    enabled: canChangeTags(busy, itemIds, sendable),
    toggle: (tagId) => setTicked((current) => toggleTicked(current, tagId)),
    change,
  };
}
