import { useEffect, useId, useRef, useState, type FormEvent } from 'react';
import { ShieldAlert, Trash2 } from 'lucide-react';
import { ModalDialog } from '../../components';
import { useI18n, type TranslationKey } from '../../i18n';
import {
  canRemovePassword,
  canSavePassword,
  decideSave,
  emptyPasswordTexts,
  initialPasswordField,
  PASSWORD_DIALOG_WIDTH,
  PASSWORD_FORM_ID,
  PASSWORD_MAX_LENGTH,
  PASSWORD_MIN_LENGTH,
  passwordFieldsShown,
  settlePasswordAction,
  type PasswordField,
  type PasswordTexts,
} from './passwordModel';
import './settings.css';

export interface PasswordDialogProps {
  open: boolean;
  /** A password is configured already: the current one is asked for and can be removed. */
  configured: boolean;
  /** Rejects with the message to show; the current password is null when none is configured. */
  onSave: (currentPassword: string | null, newPassword: string) => Promise<void>;
  onRemove: (currentPassword: string) => Promise<void>;
  onClose: () => void;
}

/**
 * The typed passwords live in a session mounted only while the dialog is open:
 * closing drops them with the component, so nothing typed outlives the dialog
 * and every opening starts empty.
 */
export function PasswordDialog(props: PasswordDialogProps) {
  if (!props.open) return null;
  return <PasswordSession {...props} />;
}

const fieldTexts: Readonly<Record<PasswordField, { labelKey: TranslationKey; autoComplete: string }>> = {
  current: { labelKey: 'auth.currentPassword', autoComplete: 'current-password' },
  next: { labelKey: 'auth.newPassword', autoComplete: 'new-password' },
  confirmation: { labelKey: 'auth.confirmPassword', autoComplete: 'new-password' },
};

function PasswordSession({ configured, onSave, onRemove, onClose }: PasswordDialogProps) {
  const { t } = useI18n();
  const idPrefix = useId();
  const [texts, setTexts] = useState<PasswordTexts>(emptyPasswordTexts);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // A second Enter can arrive before the render that disables the button.
  const busyRef = useRef(false);
  // An answer arriving after the dialog closed must not touch a dead session.
  const mountedRef = useRef(true);
  useEffect(() => {
    mountedRef.current = true;
    return () => {
      mountedRef.current = false;
    };
  }, []);
  const firstFieldRef = useRef<HTMLInputElement>(null);
  const firstField = initialPasswordField(configured);

  const run = async (action: () => Promise<void>) => {
    busyRef.current = true;
    setBusy(true);
    setError(null);
    const message = await settlePasswordAction(action, t('error.unknown'));
    busyRef.current = false;
    if (!mountedRef.current) return;
    setError(message);
    setBusy(false);
  };

  const onSubmit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const decision = decideSave(texts, configured, busyRef.current);
    if (decision.kind === 'blocked') return;
    if (decision.kind === 'mismatch') {
      setError(t('auth.passwordMismatch'));
      return;
    }
    void run(() => onSave(decision.currentPassword, decision.newPassword));
  };

  const onDisable = () => {
    if (!canRemovePassword(texts, busyRef.current)) return;
    const current = texts.current;
    void run(() => onRemove(current));
  };

  const footer = (
    <>
      {configured && (
        <button
          type="button"
          className="password-disable"
          disabled={!canRemovePassword(texts, busy)}
          onClick={onDisable}
        >
          <Trash2 size={16} aria-hidden="true" />
          <span>{t('auth.disable')}</span>
        </button>
      )}
      <button type="button" className="settings-button is-secondary is-footer" disabled={busy} onClick={onClose}>
        {t('common.cancel')}
      </button>
      <button
        type="submit"
        form={PASSWORD_FORM_ID}
        className="settings-button is-primary is-footer"
        disabled={!canSavePassword(texts, configured, busy)}
        aria-busy={busy || undefined}
      >
        {t('common.save')}
      </button>
    </>
  );

  return (
    <ModalDialog
      open
      title={t(configured ? 'auth.change' : 'auth.configure')}
      description={t('auth.passwordHint')}
      onClose={onClose}
      initialFocusRef={firstFieldRef}
      maxWidth={PASSWORD_DIALOG_WIDTH}
      footer={footer}
    >
      <form id={PASSWORD_FORM_ID} name={PASSWORD_FORM_ID} className="password-form" onSubmit={onSubmit} noValidate>
        {passwordFieldsShown(configured).map((field) => {
          const inputId = `${idPrefix}-${field}`;
          return (
            <div key={field} className="password-field">
              <label htmlFor={inputId} className="password-label">
                {t(fieldTexts[field].labelKey)}
              </label>
              <input
                ref={field === firstField ? firstFieldRef : undefined}
                id={inputId}
                type="password"
                className="password-input"
                autoComplete={fieldTexts[field].autoComplete}
                minLength={PASSWORD_MIN_LENGTH}
                maxLength={PASSWORD_MAX_LENGTH}
                value={texts[field]}
                onChange={(event) => {
                  const value = event.target.value;
                  setTexts((previous) => ({ ...previous, [field]: value }));
                }}
              />
            </div>
          );
        })}
        <div className="password-warning">
          <ShieldAlert size={16} aria-hidden="true" />
          <p>{t('auth.localGateWarning')}</p>
        </div>
        {error !== null && (
          <p className="password-error" role="alert">
            {error}
          </p>
        )}
      </form>
    </ModalDialog>
  );
}
