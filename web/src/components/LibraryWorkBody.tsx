import { LoaderCircle } from 'lucide-react';
import type { LibraryWorkView } from './libraryWorkModel';
import { ProgressBar } from './ProgressBar';
import './libraryWork.css';

/** The phase and the share done of the back end's long work, as the scan dialog draws its own. */
export function LibraryWorkBody({ view }: { view: LibraryWorkView }) {
  return (
    <div className="progress-body work-body">
      <p className="progress-counter">
        {/* work-loader: the theme stops it outright under reduced motion. */}
        <LoaderCircle size={20} className="animate-spin work-loader" aria-hidden="true" />
        {/* Only the phase is announced: every per cent would talk over the user. */}
        <span className="work-phase" role="status" aria-live="polite">
          {view.phaseText}
        </span>
        <span className="work-percent">{view.percentText}</span>
      </p>
      <ProgressBar label={view.title} valueNow={view.ariaValueNow} width={view.barWidth} />
    </div>
  );
}
