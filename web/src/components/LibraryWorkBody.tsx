import { LoaderCircle } from 'lucide-react';
import type { LibraryWorkView } from './libraryWorkModel';
import './progressBar.css';
import './libraryWork.css';

/** The phase and the share done of the back end's long work, as the scan dialog draws its own. */
export function LibraryWorkBody({ view }: { view: LibraryWorkView }) {
  return (
    <div className="work-body">
      <p className="work-counter">
        {/* work-loader: the theme stops it outright under reduced motion. */}
        <LoaderCircle size={20} className="animate-spin work-loader" aria-hidden="true" />
        {/* Only the phase is announced: every per cent would talk over the user. */}
        <span className="work-phase" role="status" aria-live="polite">
          {view.phaseText}
        </span>
        <span className="work-percent">{view.percentText}</span>
      </p>
      <div
        className="progress-bar"
        role="progressbar"
        aria-label={view.title}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={view.ariaValueNow}
      >
        <div className="progress-bar-fill" style={{ width: `${view.barWidth}%` }} />
      </div>
    </div>
  );
}
