import { CircleCheck, LoaderCircle, OctagonX } from 'lucide-react';
import { ModalDialog, ProgressBar } from '../../components';
import type { ScanProgress, ScanSummary } from '../../bridge';
import { useI18n } from '../../i18n';
import { dialogWidths } from '../../theme';
import { scanCloseHandler, scanView, type ScanView } from './scanModel';
import './organize.css';

export interface ScanDialogProps {
  open: boolean;
  progress: ScanProgress | null;
  summary: ScanSummary | null;
  /** True once a cancellation was asked, until the summary arrives. */
  cancelling: boolean;
  onCancel: () => void;
  onClose: () => void;
}

export function ScanDialog({ open, progress, summary, cancelling, onCancel, onClose }: ScanDialogProps) {
  const { t } = useI18n();
  const view = scanView(progress, summary, cancelling, t);
  const close = scanCloseHandler(view.closable, onClose);
  const footer =
    view.mode === 'summary' ? (
      <button type="button" className="organize-button is-primary" onClick={onClose}>
        {t('common.close')}
      </button>
    ) : (
      <button type="button" className="organize-button is-secondary" disabled={view.cancelDisabled} onClick={onCancel}>
        {t('scan.cancel')}
      </button>
    );
  return (
    <ModalDialog
      open={open}
      title={view.title}
      description={view.description}
      footer={footer}
      onClose={close}
      maxWidth={dialogWidths.scan}
    >
      {view.mode === 'summary' ? <ScanSummaryBody view={view} /> : <ScanRunningBody view={view} />}
    </ModalDialog>
  );
}

function ScanRunningBody({ view }: { view: ScanView }) {
  return (
    <div className="progress-body">
      <p className="progress-counter scan-counter">
        {/* scan-loader: the theme stops this one outright under reduced motion. */}
        <LoaderCircle size={20} className="animate-spin scan-loader" aria-hidden="true" />
        <span>{view.counterText}</span>
      </p>
      <ProgressBar valueNow={view.ariaValueNow} width={view.barWidth} indeterminate={view.indeterminate} />
    </div>
  );
}

function ScanSummaryBody({ view }: { view: ScanView }) {
  return (
    <div className="progress-body">
      <ul className="scan-tiles">
        {view.tiles.map((tile) => (
          <li key={tile.label} className="scan-tile">
            <span className="scan-tile-value">{tile.value}</span>
            <span className="scan-tile-label">{tile.label}</span>
          </li>
        ))}
      </ul>
      {view.outcome !== null && (
        <p className="progress-counter">
          {view.outcome.cancelled ? (
            <OctagonX size={20} className="scan-outcome-icon is-cancelled" aria-hidden="true" />
          ) : (
            <CircleCheck size={20} className="scan-outcome-icon is-updated" aria-hidden="true" />
          )}
          <span>{view.outcome.text}</span>
        </p>
      )}
    </div>
  );
}
