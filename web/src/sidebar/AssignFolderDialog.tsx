import { useState } from 'react';
import { Folder, FolderX } from 'lucide-react';
import type { VirtualFolder } from '../bridge';
import { IsolatedName, ModalDialog } from '../components';
import { useI18n } from '../i18n';
import { assignChoices, canSaveChoice, type FolderChoice } from './assignFolderModel';
import './sidebar.css';

export const ASSIGN_FOLDER_DIALOG_WIDTH = 520;

export interface AssignFolderDialogProps {
  open: boolean;
  folders: readonly VirtualFolder[];
  selectedCount: number;
  busy?: boolean;
  /** A folder id, or null to take the items out of every folder. */
  onSave: (folderId: number | null) => Promise<unknown> | void;
  onClose: () => void;
}

export function AssignFolderDialog(props: AssignFolderDialogProps) {
  // Mounted only while open, so every opening starts with nothing chosen.
  return props.open ? <OpenAssignFolderDialog {...props} /> : null;
}

function OpenAssignFolderDialog({ folders, selectedCount, busy = false, onSave, onClose }: AssignFolderDialogProps) {
  const { t } = useI18n();
  const [choice, setChoice] = useState<FolderChoice>(undefined);

  const save = () => {
    if (!canSaveChoice(choice, busy)) return;
    // The root reports the failure; the dialog just stays open.
    try {
      void Promise.resolve(onSave(choice)).catch(() => {});
    } catch {
      // Same for a callback that throws before giving a promise.
    }
  };

  const footer = (
    <>
      <button type="button" className="confirm-dialog-button confirm-dialog-cancel" disabled={busy} onClick={onClose}>
        {t('common.cancel')}
      </button>
      <button
        type="button"
        className="confirm-dialog-button confirm-dialog-confirm is-primary"
        disabled={!canSaveChoice(choice, busy)}
        aria-busy={busy || undefined}
        onClick={save}
      >
        {t('common.save')}
      </button>
    </>
  );

  return (
    <ModalDialog
      open
      title={t('folder.assign')}
      description={t('folder.selectionDescription', { count: selectedCount })}
      onClose={onClose}
      footer={footer}
      maxWidth={ASSIGN_FOLDER_DIALOG_WIDTH}
    >
      <div className="assign-folder-list" role="radiogroup" aria-label={t('folder.assign')}>
        {assignChoices(folders).map(({ value, folder, indent }) => (
          <label key={value ?? 'none'} className="assign-folder-choice" style={{ paddingLeft: indent }}>
            <input
              type="radio"
              name="virtual-folder"
              value={value ?? ''}
              checked={choice === value}
              onChange={() => setChoice(value)}
            />
            {folder === null ? (
              <>
                <FolderX size={17} aria-hidden="true" className="assign-folder-none-icon" />
                <span className="sidebar-row-label is-muted">{t('folder.none')}</span>
              </>
            ) : (
              <>
                <Folder size={17} color={folder.color} aria-hidden="true" />
                <IsolatedName className="sidebar-row-label" name={folder.name} />
              </>
            )}
          </label>
        ))}
      </div>
    </ModalDialog>
  );
}
