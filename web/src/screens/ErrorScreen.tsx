import type { NormalizedError } from '../bridge';
import { useI18n } from '../i18n';
import { TitleBar } from './TitleBar';
import './screens.css';

export interface ErrorScreenProps {
  /** The library store's initialisation error. */
  error: NormalizedError | null;
  /** The library store's initialize: back to the loading screen. */
  onRetry: () => void;
  /** Chooses a backup in the native dialog and restores it over the refused library. */
  onRestoreBackup?: () => void;
  onOpenDataFolder?: () => void;
  /** A restore is under way. */
  busy?: boolean;
  /** The last failure of a way out, shown here: toasts only show on the ready screen. */
  actionError?: NormalizedError | null;
}

/** A text of the error's context, or null. */
function contextText(error: NormalizedError | null, key: string): string | null {
  const value = error?.context?.[key];
  return typeof value === 'string' && value !== '' ? value : null;
}

export function ErrorScreen({
  error,
  onRetry,
  onRestoreBackup,
  onOpenDataFolder,
  busy = false,
  actionError = null,
}: ErrorScreenProps) {
  const { t } = useI18n();
  const refusedFile = contextText(error, 'databasePath');
  const backupsFolder = contextText(error, 'backupsFolder');
  const setAside = contextText(error, 'setAsidePath') ?? contextText(error, 'journalPath');
  return (
    <div className="app-screen">
      <TitleBar />
      <main className="app-screen-content">
        <div className="error-screen-block">
          <h1 className="error-screen-heading">{t('app.initializationError')}</h1>
          {error ? <p className="error-screen-message">{error.message}</p> : null}
          {refusedFile ? <p className="error-screen-detail">{t('app.refusedFile', { path: refusedFile })}</p> : null}
          {setAside ? <p className="error-screen-detail">{t('app.setAsideFile', { path: setAside })}</p> : null}
          {backupsFolder ? (
            <p className="error-screen-detail">{t('app.backupsFolder', { path: backupsFolder })}</p>
          ) : null}
          <div className="error-screen-actions">
            <button
              type="button"
              className="screen-button screen-button-primary error-screen-retry"
              onClick={onRetry}
              disabled={busy}
            >
              {t('app.retry')}
            </button>
            {onRestoreBackup ? (
              <button
                type="button"
                className="screen-button screen-button-secondary error-screen-retry"
                onClick={onRestoreBackup}
                disabled={busy}
              >
                {t('settings.restoreBackup')}
              </button>
            ) : null}
            {onOpenDataFolder ? (
              <button
                type="button"
                className="screen-button screen-button-secondary error-screen-retry"
                onClick={onOpenDataFolder}
              >
                {t('settings.openDataFolder')}
              </button>
            ) : null}
          </div>
          {onRestoreBackup ? <p className="error-screen-detail">{t('app.refusedKept')}</p> : null}
          {actionError ? (
            <p className="error-screen-action-error" role="alert">
              {actionError.message}
            </p>
          ) : null}
        </div>
      </main>
    </div>
  );
}
