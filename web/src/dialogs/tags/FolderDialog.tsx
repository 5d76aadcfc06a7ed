import { useId } from 'react';
import { FolderPlus, Pin, Trash2 } from 'lucide-react';
import type { VirtualFolder } from '../../bridge';
import { useI18n } from '../../i18n';
import { NamedFormDialog } from './formParts';
import {
  FOLDER_DIALOG_WIDTH,
  FOLDER_FORM_ID,
  FOLDER_NAME_ERROR_ID,
  findParentFolder,
  folderDialogHeading,
} from './tagDialogsModel';
import { useFolderDialogState, type FolderDialogStateInput } from './useTagDialogs';
import './tags.css';

export interface FolderDialogProps extends FolderDialogStateInput {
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
  const pinId = useId();
  const { form, errorKey, waiting, setName, setColor, setPinned, submit } = useFolderDialogState({
    open,
    folder,
    parentId,
    folders,
    busy,
    onSave,
  });

  return (
    <NamedFormDialog
      open={open}
      heading={folderDialogHeading(folder, findParentFolder(folders, parentId), t)}
      maxWidth={FOLDER_DIALOG_WIDTH}
      formId={FOLDER_FORM_ID}
      nameLabel={t('folder.name')}
      colorLegend={t('folder.color')}
      name={form.name}
      color={form.color}
      nameErrorKey={errorKey}
      nameErrorId={FOLDER_NAME_ERROR_ID}
      saving={waiting}
      cancelDisabled={waiting}
      footerStart={
        folder !== null && (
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
        )
      }
      onNameChange={setName}
      onColorChange={setColor}
      onSubmit={submit}
      onClose={onClose}
    >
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
    </NamedFormDialog>
  );
}
