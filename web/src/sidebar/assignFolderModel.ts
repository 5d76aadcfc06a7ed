// The choices of the assignment dialog and when it may save.
import type { VirtualFolder } from '../bridge';
import { assignChoiceIndent, flattenFolderTree } from './folderTree';

/** undefined while nothing is chosen; null is the choice of no folder. */
export type FolderChoice = number | null | undefined;

export interface AssignChoice {
  /** The folder id, or null for "no folder". */
  value: number | null;
  folder: VirtualFolder | null;
  /** Left padding in pixels. */
  indent: number;
}

export function assignChoices(folders: readonly VirtualFolder[]): AssignChoice[] {
  return [
    { value: null, folder: null, indent: assignChoiceIndent(0) },
    ...flattenFolderTree(folders).map(({ folder, depth }) => ({ value: folder.id, folder, indent: assignChoiceIndent(depth) })),
  ];
}

export function canSaveChoice(choice: FolderChoice, busy: boolean): choice is number | null {
  return !busy && choice !== undefined;
}
