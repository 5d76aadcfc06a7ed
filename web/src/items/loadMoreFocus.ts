// Where the focus goes after "load more": the button leaves the page while
// the page loads, so the focus would fall back to the top of the document.

export interface PendingLoad {
  /** How many rows were listed when the user asked for more. */
  listed: number;
  /** The first listed id then: another first row means the list was replaced. */
  firstId: number | null;
}

export type LoadMoreOutcome =
  | { kind: 'wait' }
  /** Focus the first new row and announce how many came. */
  | { kind: 'focus'; id: number; added: number }
  /** Nothing came, or the list was replaced meanwhile: leave the focus alone. */
  | { kind: 'drop' };

export function loadMoreOutcome(
  pending: PendingLoad,
  items: readonly { id: number }[],
  loading: boolean,
): LoadMoreOutcome {
  if ((items[0]?.id ?? null) !== pending.firstId) return { kind: 'drop' };
  const first = items[pending.listed];
  if (first !== undefined) return { kind: 'focus', id: first.id, added: items.length - pending.listed };
  return loading ? { kind: 'wait' } : { kind: 'drop' };
}
