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

export interface TagDialogStateInput {
  open: boolean;
  tag: Tag | null;
  tags: readonly Tag[];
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
  const [form, setForm] = useState<TagForm>(() => tagFormStart(tag));
  const [errorKey, setErrorKey] = useState<TranslationKey | null>(null);
  const [saving, setSaving] = useState(false);
  // Set before any render: a second Enter right after the first must not create the tag twice.
  const pending = useRef(false);
  useResetOnOpen(open, tag, () => {
    setForm(tagFormStart(tag));
    setErrorKey(null);
  });

  const submit = async () => {
    if (pending.current) return;
    const outcome = tagSubmission(form, tag, tags);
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
    setName: (name) => setForm((current) => ({ ...current, name })),
    setColor: (color) => setForm((current) => ({ ...current, color })),
    setIcon: (icon) => setForm((current) => ({ ...current, icon })),
    submit,
  };
}

export interface FolderDialogStateInput {
  open: boolean;
  folder: VirtualFolder | null;
  parentId: number | null;
  folders: readonly VirtualFolder[];
  busy: boolean;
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
  const [form, setForm] = useState<FolderForm>(() => folderFormStart(folder));
  const [errorKey, setErrorKey] = useState<TranslationKey | null>(null);
  const [saving, setSaving] = useState(false);
  // Holds from the first submission on, before the caller's busy flag reaches the dialog.
  const pending = useRef(false);
  // "Nouveau sous-dossier" hands in no folder: the fields start again as well.
  useResetOnOpen(open, folder, () => {
    setForm(folderFormStart(folder));
    setErrorKey(null);
  });

  const submit = async () => {
    // Enter in the name field still submits while the footer is disabled.
    if (busy || pending.current) return;
    const outcome = folderSubmission(form, folder, parentId, folders);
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
    waiting: busy || saving,
    setName: (name) => setForm((current) => ({ ...current, name })),
    setColor: (color) => setForm((current) => ({ ...current, color })),
    setPinned: (pinned) => setForm((current) => ({ ...current, pinned })),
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
