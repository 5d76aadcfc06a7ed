import type { LibraryWorkProgress } from '../bridge';
import { LibraryWorkBody, libraryWorkView, startupWork } from '../components';
import { useI18n } from '../i18n';
import { TitleBar } from './TitleBar';
import './screens.css';

export interface LoadingScreenProps {
  /** The last reading of the back end's work while the library opens; null or absent when none was read. */
  work?: LibraryWorkProgress | null;
}

export function LoadingScreen({ work = null }: LoadingScreenProps) {
  const { t } = useI18n();
  // An open that repairs the library, or brings it up to date, takes minutes
  // at a large size: it says so, with its progress, instead of seeming to hang.
  const named = startupWork(work);
  const view = named === null ? null : libraryWorkView(named, work, t);
  return (
    <div className="app-screen">
      {/* No toast is drawn on this screen, so a window failure is only announced. */}
      <TitleBar />
      {/* Not busy while it names a work: assistive technology would hold back the
          announcement of each new phase until the busy mark went. */}
      <main className="app-screen-content" aria-busy={view === null ? 'true' : undefined}>
        {view === null ? (
          <p className="loading-screen-text">{t('app.loading')}</p>
        ) : (
          <section className="loading-screen-work" aria-labelledby="loading-screen-work-title">
            <h1 id="loading-screen-work-title" className="loading-screen-work-title">
              {view.title}
            </h1>
            <p className="loading-screen-work-description">{t('work.startupDescription')}</p>
            <LibraryWorkBody view={view} />
          </section>
        )}
      </main>
    </div>
  );
}
