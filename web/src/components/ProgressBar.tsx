import './progressBar.css';

export interface ProgressBarProps {
  /** 0–100 for assistive technologies; omitted while the share is unknown. */
  valueNow?: number;
  /** The fill's width in per cent (a small fill shows that work has started). */
  width: number;
  label?: string;
  indeterminate?: boolean;
}

/** The determinate bar of the scan dialog and of a restore, a repair or an update. */
export function ProgressBar({ valueNow, width, label, indeterminate = false }: ProgressBarProps) {
  return (
    <div
      className={indeterminate ? 'progress-bar is-indeterminate' : 'progress-bar'}
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={valueNow}
    >
      <div className="progress-bar-fill" style={{ width: `${width}%` }} />
    </div>
  );
}
