// Small decisions of the modal frame and the confirmation, kept out of the components.

/** Width of a dialog that does not ask for another. */
export const DEFAULT_DIALOG_WIDTH = 640;

/** Width of every confirmation. */
export const CONFIRM_DIALOG_WIDTH = 460;

export type ConfirmTone = 'danger' | 'primary';

/**
 * Only a press that starts on the backdrop itself closes: one that starts in
 * the panel and ends on the backdrop (selecting text in a field) never does.
 */
export function isBackdropPress(target: EventTarget | null, backdrop: EventTarget | null): boolean {
  return target !== null && target === backdrop;
}

/** The description shown under the title, or null when there is none to show. */
export function shownDescription(description: string | undefined): string | null {
  return description === undefined || description === '' ? null : description;
}

/** The confirm button's classes; only its colours follow the tone. */
export function confirmButtonClass(tone: ConfirmTone): string {
  return `confirm-dialog-button confirm-dialog-confirm ${tone === 'primary' ? 'is-primary' : 'is-danger'}`;
}
