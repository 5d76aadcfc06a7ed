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
}

export function FilterChips({ query, parsedSearch, onQueryChange }: FilterChipsProps) {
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
