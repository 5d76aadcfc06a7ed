// The lock screen's field rules; the back end checks the password itself.
export const PASSWORD_MIN_LENGTH = 8;
export const PASSWORD_MAX_LENGTH = 128;

/**
 * The submit button is live once the field holds 8 UTF-16 code units (the
 * web view's own count, as minLength counts), and never while an unlock runs.
 */
export function canSubmitUnlock(password: string, busy: boolean): boolean {
  return !busy && password.length >= PASSWORD_MIN_LENGTH;
}

/**
 * One unlock attempt from the form: nothing when the button would be
 * disabled; otherwise awaits the unlock with the typed value and then empties
 * the field, whatever the outcome. Answers whether an attempt was made.
 */
export async function submitUnlock(
  password: string,
  busy: boolean,
  onUnlock: (password: string) => Promise<void>,
  clearField: () => void,
): Promise<boolean> {
  if (!canSubmitUnlock(password, busy)) return false;
  try {
    await onUnlock(password);
  } finally {
    clearField();
  }
  return true;
}
