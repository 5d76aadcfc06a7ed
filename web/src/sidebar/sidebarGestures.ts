// What the sidebar's entries and rows do, handed down by the root once
// through a context rather than through the library view's props.
import { createContext, useContext } from 'react';
import type { LibraryScope, Tag, VirtualFolder } from '../bridge';

export interface SidebarGestures {
  onScopeChange: (scope: LibraryScope) => void;
  onCreateFolder: () => void;
  onCreateChildFolder: (parent: VirtualFolder) => void;
  onEditFolder: (folder: VirtualFolder) => void;
  onDropItemsOnFolder: (folder: VirtualFolder, ids: number[]) => void;
  onCreateTag: () => void;
  onEditTag: (tag: Tag) => void;
  onDropItemsOnTag: (tag: Tag, ids: number[]) => void;
  onBackup: () => void;
  onRescan: () => void;
  onOpenSettings: () => void;
}

/** Its value must keep its identity, or the memoised sidebar re-renders with every change. */
export const SidebarGesturesContext = createContext<SidebarGestures | null>(null);

export function useSidebarGestures(): SidebarGestures {
  const gestures = useContext(SidebarGesturesContext);
  if (gestures === null) throw new Error('the sidebar is rendered outside its gestures');
  return gestures;
}
