// Decisions of the password dialog, free of React so they can be walked as tables.

/** Bounds the fields enforce, in UTF-16 code units as the web view counts; the back end counts characters. */
export const PASSWORD_MIN_LENGTH = 8;
export const PASSWORD_MAX_LENGTH = 128;

export const PASSWORD_DIALOG_WIDTH = 520;

/** The form's id, which the footer's submit button points at. */
export const PASSWORD_FORM_ID = 'password-form';

export type PasswordField = 'current' | 'next' | 'confirmation';

export interface PasswordTexts {
  current: string;
  next: string;
  confirmation: string;
}

export const emptyPasswordTexts: Readonly<PasswordTexts> = Object.freeze({ current: '', next: '', confirmation: '' });

/** The fields shown, in order: the current password only matters once one is configured. */
export function passwordFieldsShown(configured: boolean): readonly PasswordField[] {
  return configured ? ['current', 'next', 'confirmation'] : ['next', 'confirmation'];
}

/** The field that takes the focus when the dialog opens. */
export function initialPasswordField(configured: boolean): PasswordField {
  return configured ? 'current' : 'next';
}

/** Long enough to be worth sending; the fields themselves stop typing past the upper bound. */
export function meetsPasswordLength(text: string): boolean {
  return text.length >= PASSWORD_MIN_LENGTH && text.length <= PASSWORD_MAX_LENGTH;
}

export function canSavePassword(texts: PasswordTexts, configured: boolean, busy: boolean): boolean {
  if (busy) return false;
  if (!meetsPasswordLength(texts.next) || !meetsPasswordLength(texts.confirmation)) return false;
  return !configured || meetsPasswordLength(texts.current);
}

/** Removing needs only the current password; the two new fields play no part. */
export function canRemovePassword(texts: PasswordTexts, busy: boolean): boolean {
  return !busy && meetsPasswordLength(texts.current);
}

export type SaveDecision =
  | { kind: 'blocked' }
  | { kind: 'mismatch' }
  | { kind: 'save'; currentPassword: string | null; newPassword: string };

/**
 * What a submission does. Enter in a field submits the form even when the page
 * thinks the button is disabled (a render behind, or a script), so the same
 * rule that disables the button is applied again here.
 */
export function decideSave(texts: PasswordTexts, configured: boolean, busy: boolean): SaveDecision {
  if (!canSavePassword(texts, configured, busy)) return { kind: 'blocked' };
  // Exact comparison: no trimming or normalisation, the back end hashes the bytes as sent.
  if (texts.next !== texts.confirmation) return { kind: 'mismatch' };
  return { kind: 'save', currentPassword: configured ? texts.current : null, newPassword: texts.next };
}

/** The text shown for a failed save or removal: the error's own message, else the generic one. */
export function failureMessage(error: unknown, unknownText: string): string {
  if (error instanceof Error && error.message.trim() !== '') return error.message;
  return unknownText;
}

/**
 * Runs the save or the removal and answers the message to show, or null on
 * success. It never rejects, so the dialog can always clear its busy flag.
 */
export async function settlePasswordAction(action: () => Promise<void>, unknownText: string): Promise<string | null> {
  try {
    await action();
    return null;
  } catch (error) {
    return failureMessage(error, unknownText);
  }
}
