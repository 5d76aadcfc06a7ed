import { useCallback, useState } from 'react';
import type { VirtualFolder } from '../bridge';
import { initialExpansion, reconcileExpansion, toggleExpansion } from './folderTree';

export interface FolderExpansion {
  expanded: ReadonlySet<number>;
  /** The folder created since the list before, or null. */
  created: number | null;
  toggle: (id: number) => void;
}

/**
 * The sidebar's expanded folders. The set follows the folder list during
 * render, so the first list is drawn already open rather than closed for one
 * frame; it starts afresh whenever the sidebar is mounted again.
 */
export function useFolderExpansion(folders: readonly VirtualFolder[]): FolderExpansion {
  const [state, setState] = useState(initialExpansion);
  const [seen, setSeen] = useState<readonly VirtualFolder[] | null>(null);
  let current = state;
  if (seen !== folders) {
    current = reconcileExpansion(state, folders);
    setSeen(folders);
    if (current !== state) setState(current);
  }
  const toggle = useCallback((id: number) => setState((previous) => toggleExpansion(previous, id)), []);
  return { expanded: current.expanded, created: current.created, toggle };
}
