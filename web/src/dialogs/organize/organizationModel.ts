// What the rangement dialog shows and allows, derived from the plan alone.
import type { OrganizationMove, OrganizationPlan } from '../../bridge';
import type { Translate } from '../../i18n';

/** Moves listed in the preview; the rest are counted on one last line. */
export const SHOWN_MOVE_LIMIT = 12;

/** Conflicts listed under the heading; the heading counts them all. */
export const SHOWN_CONFLICT_LIMIT = 5;

export type OrganizationConfirmIcon = 'loader' | 'folderTree';

export interface OrganizationView {
  /** The plan names at least one clash: the back end would refuse to move. */
  conflicting: boolean;
  /** A plan with at least one move and no conflict. */
  confirmable: boolean;
  confirmDisabled: boolean;
  cancelDisabled: boolean;
  /** Whether the frame's close button, Escape and the backdrop close. */
  closable: boolean;
  confirmIcon: OrganizationConfirmIcon;
  confirmLabel: string;
  /** Null without a plan: the body stays empty. */
  preview: OrganizationPreview | null;
}

export interface OrganizationPreview {
  destinationPath: string;
  previewHeading: string;
  /** Null when nothing was skipped. */
  skippedText: string | null;
  /** Null when the plan has no conflict. */
  conflictHeading: string | null;
  shownConflicts: readonly string[];
  shownMoves: readonly OrganizationMove[];
  /** "+N" for the moves past the listed ones, or null when all are listed. */
  moreMovesText: string | null;
  /** The line shown in place of the list when there is no move at all. */
  nothingToMoveText: string | null;
}

// Counts arrive from the back end; a stray negative or fractional value must
// not turn into "-1 élément(s)" or enable a button.
function count(value: number): number {
  return Number.isFinite(value) && value > 0 ? Math.floor(value) : 0;
}

export function organizationView(plan: OrganizationPlan | null, busy: boolean, t: Translate): OrganizationView {
  const moveCount = plan === null ? 0 : plan.moves.length;
  const conflicting = plan !== null && plan.conflicts.length > 0;
  const confirmable = plan !== null && moveCount > 0 && !conflicting;
  return {
    conflicting,
    confirmable,
    confirmDisabled: !confirmable || busy,
    cancelDisabled: busy,
    closable: !busy,
    confirmIcon: busy ? 'loader' : 'folderTree',
    confirmLabel: t('organize.confirm', { count: moveCount }),
    preview: plan === null ? null : organizationPreview(plan, t),
  };
}

function organizationPreview(plan: OrganizationPlan, t: Translate): OrganizationPreview {
  const skipped = count(plan.skippedFolders) + count(plan.skippedUnavailable);
  const hiddenMoves = Math.max(0, plan.moves.length - SHOWN_MOVE_LIMIT);
  return {
    destinationPath: plan.destinationPath,
    previewHeading: t('organize.preview', { count: plan.moves.length }),
    skippedText: skipped > 0 ? t('organize.skipped', { count: skipped }) : null,
    conflictHeading: plan.conflicts.length > 0 ? t('organize.conflicts', { count: plan.conflicts.length }) : null,
    shownConflicts: plan.conflicts.slice(0, SHOWN_CONFLICT_LIMIT),
    shownMoves: plan.moves.slice(0, SHOWN_MOVE_LIMIT),
    moreMovesText: hiddenMoves > 0 ? `+${hiddenMoves}` : null,
    nothingToMoveText: plan.moves.length === 0 ? t('organize.nothingToMove') : null,
  };
}

/**
 * The frame's closing gestures: while the files move, the dialog must stay,
 * so that the outcome (toast, plan kept on failure) lands where the user looks.
 */
export function organizationCloseHandler(busy: boolean, onClose: () => void): () => void {
  return busy ? () => {} : onClose;
}
