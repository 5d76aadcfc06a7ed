import { FilePlus, FolderPlus, RotateCcw, Settings } from 'lucide-react';
import { appMetadata } from '../bridge';
import { useI18n } from '../i18n';
import { KorvaneLogo } from './KorvaneLogo';
import './screens.css';

export interface WelcomeScreenProps {
  onAddFolder: () => void;
  onAddFiles: () => void;
  onRestoreBackup: () => void;
  onOpenSettings: () => void;
}

/** The content of the ready screen on a first run with an empty library (inside ReadyScreen). */
export function WelcomeScreen({ onAddFolder, onAddFiles, onRestoreBackup, onOpenSettings }: WelcomeScreenProps) {
  const { t } = useI18n();
  const settingsLabel = t('common.settings');
  return (
    <main className="app-screen-content welcome-content">
      <button type="button" className="welcome-settings" aria-label={settingsLabel} title={settingsLabel} onClick={onOpenSettings}>
        <Settings size={19} strokeWidth={1.9} aria-hidden="true" />
      </button>
      <div className="welcome-column">
        <div className="welcome-logo-tile">
          <KorvaneLogo size={76} />
        </div>
        <h1 className="welcome-heading">{appMetadata.productName}</h1>
        <p className="welcome-tagline">{t('app.tagline')}</p>
        <div className="welcome-actions">
          <button type="button" className="screen-button screen-button-primary welcome-action" onClick={onAddFolder}>
            <FolderPlus size={18} aria-hidden="true" />
            {t('welcome.addFolder')}
          </button>
          <button type="button" className="screen-button screen-button-secondary welcome-action" onClick={onAddFiles}>
            <FilePlus size={18} aria-hidden="true" />
            {t('welcome.addFiles')}
          </button>
          <button type="button" className="welcome-restore" onClick={onRestoreBackup}>
            <RotateCcw size={14} aria-hidden="true" />
            {t('welcome.restoreBackup')}
          </button>
        </div>
        <p className="welcome-local">{t('settings.localOnly')}</p>
      </div>
    </main>
  );
}
