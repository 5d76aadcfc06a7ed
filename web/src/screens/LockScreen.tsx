import { useId, useState, type FormEvent } from 'react';
import { LockKeyhole } from 'lucide-react';
import type { NormalizedError } from '../bridge';
import { useI18n } from '../i18n';
import { PASSWORD_MAX_LENGTH, PASSWORD_MIN_LENGTH, canSubmitUnlock, submitUnlock } from './lockScreenModel';
import { TitleBar } from './TitleBar';
import './screens.css';

export interface LockScreenProps {
  /** An unlock is running. */
  busy: boolean;
  /** The last failed unlock, shown under the field until the next attempt. */
  error: NormalizedError | null;
  /** Unlocks with the typed password; never rejects. */
  onUnlock: (password: string) => Promise<void>;
  onWindowError?: (error: NormalizedError) => void;
}

export function LockScreen({ busy, error, onUnlock, onWindowError }: LockScreenProps) {
  const { t } = useI18n();
  const fieldId = useId();
  const errorId = useId();
  // Only the typed text is the screen's own; it starts empty on each appearance.
  const [password, setPassword] = useState('');

  const onSubmit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    void submitUnlock(password, busy, onUnlock, () => setPassword(''));
  };

  return (
    <div className="app-screen">
      <TitleBar onWindowError={onWindowError} />
      <main className="app-screen-content lock-screen-content">
        <form className="lock-screen-card" onSubmit={onSubmit} noValidate>
          <div className="lock-screen-tile" aria-hidden="true">
            <LockKeyhole size={22} strokeWidth={1.8} />
          </div>
          <h1 className="lock-screen-title">{t('auth.unlockTitle')}</h1>
          <p className="lock-screen-description">{t('auth.unlockDescription')}</p>
          <label className="lock-screen-label" htmlFor={fieldId}>
            {t('auth.password')}
          </label>
          <input
            id={fieldId}
            className="lock-screen-input"
            type="password"
            value={password}
            autoComplete="current-password"
            autoFocus
            minLength={PASSWORD_MIN_LENGTH}
            maxLength={PASSWORD_MAX_LENGTH}
            aria-invalid={error !== null}
            aria-describedby={error ? errorId : undefined}
            onChange={(event) => setPassword(event.target.value)}
          />
          {error ? (
            <p id={errorId} className="lock-screen-error" role="alert">
              {error.message}
            </p>
          ) : null}
          <button
            type="submit"
            className="screen-button screen-button-primary lock-screen-submit"
            disabled={!canSubmitUnlock(password, busy)}
          >
            {t('auth.unlock')}
          </button>
        </form>
      </main>
    </div>
  );
}
