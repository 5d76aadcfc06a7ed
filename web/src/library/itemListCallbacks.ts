// The few item-list callbacks the view shapes before they reach the root.
import { selectOnlyFlags, type SelectFlags } from '../items';

export type RowSelectFlags = SelectFlags;

export interface RowEditTagsSources {
  /** The selection at the moment of the click. */
  currentSelection: () => ReadonlySet<number>;
  onSelect: (id: number, flags: RowSelectFlags) => void;
  onEditSelectedTags: () => void;
}

/**
 * Edit tags on a row edits the selection, so a row outside it first becomes the
 * selection alone; otherwise the dialog would open for rows the user did not point at.
 */
export function editTagsOfRow({
  currentSelection,
  onSelect,
  onEditSelectedTags,
}: RowEditTagsSources): (id: number) => void {
  return (id) => {
    if (!currentSelection().has(id)) onSelect(id, { ...selectOnlyFlags });
    onEditSelectedTags();
  };
}

/** Only a known next cursor promises another page. */
export function hasMorePages(nextCursor: string | null): boolean {
  return nextCursor !== null;
}
