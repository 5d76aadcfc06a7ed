import { useEffect, useRef } from 'react';
import type { NormalizedError, RecoverLibraryResult } from '../bridge';
import { useI18n } from '../i18n';
import { contextText, formatCount, lostLines, offersRecovery, recoveryLostSomething } from './errorScreenModel';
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
  /** Recovers what still reads of the refused library into a new one. */
  onRecoverLibrary?: () => void;
  /** Opens the recovered library once its report has been read. */
  onOpenRecoveredLibrary?: () => void;
  /** The recovery is under way (busy is set too). */
  recovering?: boolean;
  /** What the recovery brought back; the screen shows it instead of the refusal. */
  recoveryReport?: RecoverLibraryResult | null;
}

/** The report of a recovery, announced, with the button that opens its library focused. */
function RecoveryReport({ report, onOpen }: { report: RecoverLibraryResult; onOpen?: () => void }) {
  const { t, language } = useI18n();
  const count = (value: number) => formatCount(value, language);
  const openRef = useRef<HTMLButtonElement>(null);
  useEffect(() => openRef.current?.focus(), []);
  return (
    <div className="error-screen-block">
      <div role="status">
        <h1 className="error-screen-heading">{t(recoveryLostSomething(report) ? 'app.recoveredPartly' : 'app.recovered')}</h1>
        {lostLines(report).map((line) => (
          <p key={line.key} className="error-screen-message">
            {t(line.key, { lost: count(line.lost), total: line.total === undefined ? undefined : count(line.total) })}
          </p>
        ))}
        {report.unreadableRanges > 0 ? (
          <p className="error-screen-message">{t('app.recoveredUnreadable', { count: count(report.unreadableRanges) })}</p>
        ) : null}
        <p className="error-screen-message">
          {t('app.recoveredCounts', {
            items: count(report.items),
            tags: count(report.tags),
            tagLinks: count(report.tagLinks),
            placements: count(report.placements),
          })}
        </p>
        {report.droppedLinks > 0 ? (
          <p className="error-screen-detail">{t('app.recoveredDropped', { count: count(report.droppedLinks) })}</p>
        ) : null}
        {report.settingsLost ? <p className="error-screen-detail">{t('app.recoveredSettingsLost')}</p> : null}
        <p className="error-screen-detail">{t('app.damagedKept', { path: report.damagedPath })}</p>
      </div>
      <div className="error-screen-actions">
        <button
          ref={openRef}
          type="button"
          className="screen-button screen-button-primary error-screen-retry"
          onClick={onOpen}
        >
          {t('app.openRecovered')}
        </button>
      </div>
    </div>
  );
}

export function ErrorScreen({
  error,
  onRetry,
  onRestoreBackup,
  onOpenDataFolder,
  busy = false,
  actionError = null,
  onRecoverLibrary,
  onOpenRecoveredLibrary,
  recoveryReport = null,
  recovering = false,
}: ErrorScreenProps) {
  const { t } = useI18n();
  // The screen's main action is where the keyboard starts, not the title bar.
  const mainActionRef = useRef<HTMLButtonElement>(null);
  const recoverable = onRecoverLibrary !== undefined && offersRecovery(error);
  useEffect(() => {
    if (!recoveryReport) mainActionRef.current?.focus();
  }, [recoverable, recoveryReport]);
  if (recoveryReport) {
    return (
      <div className="app-screen">
        <TitleBar />
        <main className="app-screen-content">
          <RecoveryReport report={recoveryReport} onOpen={onOpenRecoveredLibrary} />
        </main>
      </div>
    );
  }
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
            {recoverable ? (
              <button
                ref={mainActionRef}
                type="button"
                className="screen-button screen-button-primary error-screen-retry"
                onClick={onRecoverLibrary}
                disabled={busy}
              >
                {t('app.recoverLibrary')}
              </button>
            ) : null}
            <button
              ref={recoverable ? undefined : mainActionRef}
              type="button"
              className={`screen-button ${recoverable ? 'screen-button-secondary' : 'screen-button-primary'} error-screen-retry`}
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
          {recoverable ? <p className="error-screen-detail">{t('app.recoverExplained')}</p> : null}
          {onRestoreBackup ? <p className="error-screen-detail">{t('app.refusedKept')}</p> : null}
          {recoverable ? (
            // Present before the recovery starts, so that its start is announced.
            <p className="error-screen-detail" role="status">
              {recovering ? t('app.recovering') : ''}
            </p>
          ) : null}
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
