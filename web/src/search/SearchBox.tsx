import { useId, type Ref } from 'react';
import { Search } from 'lucide-react';
import './search.css';

export interface SearchBoxProps {
  /** The library store's search text; the field keeps none of its own. */
  query: string;
  /** The field's placeholder (`library.searchPlaceholder`). */
  placeholder: string;
  /** The visually hidden label (`common.search`). */
  label: string;
  /** Every edit, at once; the item query waits for the delayed text. */
  onQueryChange: (text: string) => void;
  /** The handle through which the root focuses the field on Ctrl+F. */
  inputRef?: Ref<HTMLInputElement>;
}

export function SearchBox({ query, placeholder, label, onQueryChange, inputRef }: SearchBoxProps) {
  const inputId = useId();
  return (
    <div className="search-box">
      <label htmlFor={inputId} className="search-box-label">
        {label}
      </label>
      <Search className="search-box-icon" size={18} aria-hidden="true" />
      <input
        ref={inputRef}
        id={inputId}
        type="search"
        className="search-box-input"
        value={query}
        placeholder={placeholder}
        spellCheck={false}
        autoComplete="off"
        onChange={(event) => onQueryChange(event.target.value)}
      />
    </div>
  );
}
