import { useI18n } from '../i18n';
import { TitleBar } from './TitleBar';
import './screens.css';

export function LoadingScreen() {
  const { t } = useI18n();
  return (
    <div className="app-screen">
      {/* No toast is drawn on this screen, so a window failure is only announced. */}
      <TitleBar />
      <main className="app-screen-content" aria-busy="true">
        <p className="loading-screen-text">{t('app.loading')}</p>
      </main>
    </div>
  );
}
