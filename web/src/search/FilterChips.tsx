import { CircleAlert, X } from 'lucide-react';
import type { ParsedSearch } from '../bridge';
import { chipRemovalLabel, filterChipsView, isChipRemovalKey, queryWithoutChip } from './filterChipModel';
import './search.css';

export interface FilterChipsProps {
  /** The current search text, which a removal rewrites. */
  query: string;
  /** The last answer's parse; empty before the first answer and after a lock. */
  parsedSearch: ParsedSearch;
  onQueryChange: (text: string) => void;
  /**
   * A chip was removed from the keyboard. The focused chip goes away with its
   * filter, and the focus with it unless the caller puts it somewhere.
   */
  onChipRemovedByKey?: () => void;
}

export function FilterChips({ query, parsedSearch, onQueryChange, onChipRemovedByKey }: FilterChipsProps) {
  const view = filterChipsView(parsedSearch);
  if (view === null) return null;
  return (
    <div className="filter-chips" aria-live="polite">
      {view.chips.map((chip) => (
        <button
          key={chip.id}
          type="button"
          className="filter-chip"
          aria-label={chipRemovalLabel(chip)}
          onClick={() => onQueryChange(queryWithoutChip(query, chip))}
          onKeyDown={(event) => {
            if (!isChipRemovalKey(event.key)) return;
            event.preventDefault();
            onQueryChange(queryWithoutChip(query, chip));
            onChipRemovedByKey?.();
          }}
        >
          <span>{chip.label}</span>
          <X size={12} aria-hidden="true" />
        </button>
      ))}
      {view.diagnostic !== null && (
        <span className="filter-chips-diagnostic">
          <CircleAlert size={14} aria-hidden="true" />
          <span>{view.diagnostic}</span>
        </span>
      )}
    </div>
  );
}
