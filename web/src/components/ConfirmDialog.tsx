import { TriangleAlert } from 'lucide-react';
import { useI18n } from '../i18n';
import { IsolatedName } from './IsolatedName';
import { CONFIRM_DIALOG_WIDTH, confirmButtonClass, type ConfirmTone } from './dialogModel';
import { ModalDialog } from './ModalDialog';
import './overlays.css';

export interface ConfirmDialogProps {
  open: boolean;
  title: string;
  /** The name of what is confirmed, from outside: shown isolated. */
  subject?: string;
  description: string;
  confirmLabel: string;
  /** Colours of the confirm button only; the warning sign stays red in both. */
  tone?: ConfirmTone;
  /** While the confirmed work runs: both buttons disabled, closing still allowed. */
  busy?: boolean;
  onConfirm: () => void;
  onClose: () => void;
}

export function ConfirmDialog({ open, title, subject, description, confirmLabel, tone = 'danger', busy = false, onConfirm, onClose }: ConfirmDialogProps) {
  const { t } = useI18n();
  const footer = (
    <>
      <button type="button" className="confirm-dialog-button confirm-dialog-cancel" disabled={busy} onClick={onClose}>
        {t('common.cancel')}
      </button>
      <button type="button" className={confirmButtonClass(tone)} disabled={busy} aria-busy={busy || undefined} onClick={onConfirm}>
        {confirmLabel}
      </button>
    </>
  );
  return (
    <ModalDialog open={open} title={title} onClose={onClose} footer={footer} maxWidth={CONFIRM_DIALOG_WIDTH}>
      <div className="confirm-dialog-body">
        <div className="confirm-dialog-sign" aria-hidden="true">
          <TriangleAlert size={19} />
        </div>
        <div className="confirm-dialog-text">
          {subject !== undefined && (
            <p className="confirm-dialog-subject">
              <IsolatedName name={subject} />
            </p>
          )}
          <p>{description}</p>
        </div>
      </div>
    </ModalDialog>
  );
}
