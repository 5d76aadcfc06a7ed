import type { NormalizedError } from '../bridge';
import { useI18n } from '../i18n';
import { TitleBar } from './TitleBar';
import './screens.css';

export interface ErrorScreenProps {
  /** The library store's initialisation error. */
  error: NormalizedError | null;
  /** The library store's initialize: back to the loading screen. */
  onRetry: () => void;
}

export function ErrorScreen({ error, onRetry }: ErrorScreenProps) {
  const { t } = useI18n();
  return (
    <div className="app-screen">
      <TitleBar />
      <main className="app-screen-content">
        <div className="error-screen-block">
          <h1 className="error-screen-heading">{t('app.initializationError')}</h1>
          {error ? <p className="error-screen-message">{error.message}</p> : null}
          <button type="button" className="screen-button screen-button-primary error-screen-retry" onClick={onRetry}>
            {t('app.retry')}
          </button>
        </div>
      </main>
    </div>
  );
}
