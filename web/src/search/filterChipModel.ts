// What the filter-chip row shows for the back end's last answer, and what a
// chip does when it is removed. Kept free of React so it can be tested alone.

import type { ParsedSearch, SearchFilter } from '../bridge';
import { removeSearchFilter } from './searchQuery';

export interface FilterChipsView {
  /** Every filter except plain text, in the back end's order. */
  chips: SearchFilter[];
  /** The first diagnostic's message, shown as the back end wrote it. */
  diagnostic: string | null;
}

/** The row's content, or null when the row takes no space at all. */
export function filterChipsView(parsedSearch: ParsedSearch): FilterChipsView | null {
  const chips = parsedSearch.filters.filter((filter) => filter.kind !== 'text');
  const diagnostic = parsedSearch.diagnostics[0]?.message ?? null;
  if (chips.length === 0 && diagnostic === null) return null;
  return { chips, diagnostic };
}

// French whatever the interface language, like the back end's messages that
// share the row.
export function chipRemovalLabel(chip: SearchFilter): string {
  return `Retirer le filtre ${chip.label}`;
}

export function isChipRemovalKey(key: string): boolean {
  return key === 'Backspace' || key === 'Delete';
}

/**
 * The search text after removing a chip. The chips may describe an older text
 * than `query` (the answer lags the typing); the current text is rewritten all
 * the same, and merely loses its extra spacing when the chip's token is gone.
 */
export function queryWithoutChip(query: string, chip: SearchFilter): string {
  return removeSearchFilter(query, chip.id);
}
