import { ArrowRight, FolderTree, LoaderCircle, ShieldCheck, TriangleAlert } from 'lucide-react';
import { IsolatedName, ModalDialog, visibleText } from '../../components';
import type { OrganizationPlan } from '../../bridge';
import { useI18n } from '../../i18n';
import { dialogWidths } from '../../theme';
import { organizationCloseHandler, organizationView, type OrganizationPreview } from './organizationModel';
import './organize.css';

export interface OrganizationDialogProps {
  open: boolean;
  plan: OrganizationPlan | null;
  /** True while the files are being moved. */
  busy: boolean;
  onConfirm: () => void;
  onClose: () => void;
}

export function OrganizationDialog({ open, plan, busy, onConfirm, onClose }: OrganizationDialogProps) {
  const { t } = useI18n();
  const view = organizationView(plan, busy, t);
  const close = organizationCloseHandler(busy, onClose);
  const footer = (
    <>
      <button type="button" className="organize-button is-secondary" disabled={view.cancelDisabled} onClick={close}>
        {t('common.cancel')}
      </button>
      <button
        type="button"
        className="organize-button is-primary"
        disabled={view.confirmDisabled}
        aria-busy={busy || undefined}
        onClick={onConfirm}
      >
        {view.confirmIcon === 'loader' ? (
          <LoaderCircle size={16} className="animate-spin" aria-hidden="true" />
        ) : (
          <FolderTree size={16} aria-hidden="true" />
        )}
        <span>{view.confirmLabel}</span>
      </button>
    </>
  );
  return (
    <ModalDialog
      open={open}
      title={t('organize.title')}
      description={t('organize.description')}
      footer={footer}
      onClose={close}
      maxWidth={dialogWidths.organization}
    >
      {view.preview !== null && <OrganizationBody preview={view.preview} />}
    </ModalDialog>
  );
}

function OrganizationBody({ preview }: { preview: OrganizationPreview }) {
  const { t } = useI18n();
  return (
    <div className="organize-body">
      <section className="organize-destination">
        <p className="organize-caption">{t('organize.destination')}</p>
        <p className="organize-destination-path">
          <IsolatedName name={preview.destinationPath} />
        </p>
      </section>

      <p className="organize-safety">
        <ShieldCheck size={18} className="organize-safety-icon" aria-hidden="true" />
        <span>{t('organize.safety')}</span>
      </p>

      {preview.conflictHeading !== null && (
        <section className="organize-conflicts" role="alert">
          <p className="organize-conflicts-heading">
            <TriangleAlert size={17} aria-hidden="true" />
            <span>{preview.conflictHeading}</span>
          </p>
          <ul className="organize-conflict-list">
            {preview.shownConflicts.map((conflict, index) => (
              <li key={index}>{conflict}</li>
            ))}
          </ul>
        </section>
      )}

      <section className="organize-preview">
        <div className="organize-preview-heading">
          <h3 className="organize-preview-title">{preview.previewHeading}</h3>
          {preview.skippedText !== null && <span className="organize-skipped">{preview.skippedText}</span>}
        </div>
        <ul className="organize-moves">
          {preview.shownMoves.map((move, index) => (
            // Plan order is the key: an item id could in principle repeat.
            <li key={`${index}-${move.itemId}`} className="organize-move">
              <span className="organize-move-name" title={visibleText(move.sourcePath)}>
                <IsolatedName name={move.itemName} />
              </span>
              <ArrowRight size={15} className="organize-move-arrow" aria-hidden="true" />
              <span className="organize-move-folder" title={visibleText(move.relativeFolder)}>
                <IsolatedName name={move.relativeFolder} />
              </span>
            </li>
          ))}
          {preview.moreMovesText !== null && <li className="organize-moves-note is-more">{preview.moreMovesText}</li>}
          {preview.nothingToMoveText !== null && (
            <li className="organize-moves-note is-empty">{preview.nothingToMoveText}</li>
          )}
        </ul>
      </section>
    </div>
  );
}
