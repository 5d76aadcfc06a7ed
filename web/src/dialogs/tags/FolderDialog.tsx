import { useId, useRef, type FormEvent } from 'react';
import { FolderPlus, Pin, Trash2 } from 'lucide-react';
import type { VirtualFolder } from '../../bridge';
import { ModalDialog } from '../../components';
import { useI18n } from '../../i18n';
import { ColorSwatches, NameField } from './formParts';
import {
  FOLDER_DIALOG_WIDTH,
  FOLDER_FORM_ID,
  FOLDER_NAME_ERROR_ID,
  NAME_MAX_LENGTH,
  findParentFolder,
  folderDialogHeading,
  type FolderSaveRecord,
} from './tagDialogsModel';
import { useFolderDialogState } from './useTagDialogs';
import './tags.css';

export interface FolderDialogProps {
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
  onCreateChild: (folder: VirtualFolder) => void;
  onRequestDelete: (folder: VirtualFolder) => void;
  onClose: () => void;
}

export function FolderDialog({
  open,
  folder,
  parentId,
  folders,
  busy,
  onSave,
  onCreateChild,
  onRequestDelete,
  onClose,
}: FolderDialogProps) {
  const { t } = useI18n();
  const nameRef = useRef<HTMLInputElement>(null);
  const pinId = useId();
  const { form, errorKey, waiting, setName, setColor, setPinned, submit } = useFolderDialogState({
    open,
    folder,
    parentId,
    folders,
    busy,
    onSave,
  });
  const onSubmit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    void submit();
  };

  const heading = folderDialogHeading(folder, findParentFolder(folders, parentId), t);
  const footer = (
    <>
      {folder !== null && (
        <div className="tags-dialog-push tags-dialog-footer-group">
          <button type="button" className="tags-dialog-button is-text" disabled={waiting} onClick={() => onCreateChild(folder)}>
            <FolderPlus size={16} aria-hidden="true" />
            {t('folder.createChild')}
          </button>
          <button
            type="button"
            className="tags-dialog-icon-button is-danger-text"
            aria-label={t('folder.delete')}
            title={t('folder.delete')}
            disabled={waiting}
            onClick={() => onRequestDelete(folder)}
          >
            <Trash2 size={16} aria-hidden="true" />
          </button>
        </div>
      )}
      <button type="button" className="tags-dialog-button is-secondary" disabled={waiting} onClick={onClose}>
        {t('common.cancel')}
      </button>
      <button type="submit" form={FOLDER_FORM_ID} className="tags-dialog-button is-primary" disabled={waiting} aria-busy={waiting || undefined}>
        {t('common.save')}
      </button>
    </>
  );

  return (
    <ModalDialog
      open={open}
      title={heading.title}
      description={heading.description}
      footer={footer}
      onClose={onClose}
      initialFocusRef={nameRef}
      maxWidth={FOLDER_DIALOG_WIDTH}
    >
      <form id={FOLDER_FORM_ID} name={FOLDER_FORM_ID} className="tags-dialog-form" noValidate onSubmit={onSubmit}>
        <NameField
          inputRef={nameRef}
          label={t('folder.name')}
          value={form.name}
          maxLength={NAME_MAX_LENGTH}
          error={errorKey === null ? null : t(errorKey)}
          errorId={FOLDER_NAME_ERROR_ID}
          onChange={setName}
        />
        <ColorSwatches legend={t('folder.color')} color={form.color} onChoose={setColor} />
        <label htmlFor={pinId} className="tags-dialog-row tags-dialog-pin">
          <Pin size={17} className="tags-dialog-muted-icon" aria-hidden="true" />
          <span className="tags-dialog-pin-text">
            <span className="tags-dialog-pin-title">{t('folder.pin')}</span>
            <span className="tags-dialog-pin-description">{t('folder.pinDescription')}</span>
          </span>
          <input
            id={pinId}
            type="checkbox"
            className="tags-dialog-check"
            checked={form.pinned}
            onChange={(event) => setPinned(event.target.checked)}
          />
        </label>
      </form>
    </ModalDialog>
  );
}
