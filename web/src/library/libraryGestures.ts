// What the library view's header, search, add buttons and selection toolbar
// do, handed down by the root once through a context.
import { createContext, useContext } from 'react';
import type { QuerySort } from '../bridge';

export interface LibraryGestures {
  onQueryChange: (text: string) => void;
  onSortChange: (sort: QuerySort) => void;
  onNavigateBack: () => void;
  /** The index into the full `breadcrumbs`, not into the shortened trail. */
  onNavigateBreadcrumb: (index: number) => void;
  onAddFiles: () => void;
  onAddFolder: () => void;
  onEditSelectedTags: () => void;
  onAssignSelectedFolder: () => void;
  onFavoriteSelected: () => void;
  onOrganizeSelected: () => void;
  onRemoveSelected: () => void;
  onClearSelection: () => void;
}

export const LibraryGesturesContext = createContext<LibraryGestures | null>(null);

export function useLibraryGestures(): LibraryGestures {
  const gestures = useContext(LibraryGesturesContext);
  if (gestures === null) throw new Error('the library view is rendered outside its gestures');
  return gestures;
}
