import { useId, type KeyboardEvent, type MouseEvent, type ReactNode, type RefObject } from 'react';
import { X } from 'lucide-react';
import { isEverywhereShortcut } from './shortcuts';
import { useI18n } from '../i18n';
import { DEFAULT_DIALOG_WIDTH, isBackdropPress, shownDescription } from './dialogModel';
import { useFocusTrap } from './useFocusTrap';
import './overlays.css';

export interface ModalDialogProps {
  open: boolean;
  title: string;
  /** Shown under the title and announced as the dialog's description. */
  description?: string;
  children?: ReactNode;
  /** Right-aligned actions under the body. */
  footer?: ReactNode;
  /** Escape, a press on the backdrop and the close button. */
  onClose: () => void;
  /** The element focused on opening instead of the close button. */
  initialFocusRef?: RefObject<HTMLElement | null>;
  /** Largest width of the panel in pixels. */
  maxWidth?: number;
}

export function ModalDialog({
  open,
  title,
  description,
  children,
  footer,
  onClose,
  initialFocusRef,
  maxWidth = DEFAULT_DIALOG_WIDTH,
}: ModalDialogProps) {
  const { t } = useI18n();
  const titleId = useId();
  const descriptionId = useId();
  const attachTrap = useFocusTrap<HTMLDivElement>({ active: open, onEscape: onClose, initialFocusRef });
  if (!open) return null;

  const shown = shownDescription(description);
  const onBackdropMouseDown = (event: MouseEvent<HTMLDivElement>) => {
    if (!isBackdropPress(event.target, event.currentTarget)) return;
    // Without this the press would move the focus to the page body right after
    // the trap has given it back to the opener.
    event.preventDefault();
    onClose();
  };
  // Keys typed in a dialog are the dialog's: the page-wide shortcuts (Enter
  // opening the selected item, Delete removing it) must not act behind it.
  // Only the few that work everywhere (search, add, new tag) go on to the page.
  const keepKeysInside = (event: KeyboardEvent<HTMLDivElement>) => {
    if (!isEverywhereShortcut(event)) event.stopPropagation();
  };

  return (
    <div className="modal-backdrop" onMouseDown={onBackdropMouseDown}>
      <div
        ref={attachTrap}
        className="modal-panel"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={shown === null ? undefined : descriptionId}
        tabIndex={-1}
        style={{ maxWidth }}
        onKeyDown={keepKeysInside}
      >
        {/* Not header and footer elements: those would make a second banner and a content-info landmark. */}
        <div className="modal-header">
          <div className="modal-heading">
            <h2 id={titleId} className="modal-title">
              {title}
            </h2>
            {shown !== null && (
              <p id={descriptionId} className="modal-description">
                {shown}
              </p>
            )}
          </div>
          <button type="button" className="modal-close" aria-label={t('common.close')} title={t('common.close')} onClick={onClose}>
            <X size={18} aria-hidden="true" />
          </button>
        </div>
        <div className="modal-body">{children}</div>
        {footer !== undefined && footer !== null && <div className="modal-footer">{footer}</div>}
      </div>
    </div>
  );
}
