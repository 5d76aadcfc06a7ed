import { FilePlus } from 'lucide-react';
import { useI18n } from '../i18n';
import './library.css';

/** Shown while files from outside hover the window; the drop itself is the root's. */
export function DropOverlay() {
  const { t } = useI18n();
  return (
    <div className="library-drop-overlay" role="status">
      <FilePlus className="library-drop-icon" size={32} aria-hidden="true" />
      <span>{t('library.dropPrompt')}</span>
    </div>
  );
}
