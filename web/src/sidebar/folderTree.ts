// The virtual-folder tree as the sidebar and the assignment dialog draw it,
// built from the flat list the back end answers.
import type { VirtualFolder } from '../bridge';

export { isFolderWithin } from '../root/navigation';

export interface FolderTreeNode extends VirtualFolder {
  /** Child nodes in display order. */
  children: FolderTreeNode[];
}

export interface FlatFolderEntry {
  folder: FolderTreeNode;
  /** 0 at the top level. */
  depth: number;
}

// The host's collation, built once: sorting a large tree would otherwise
// build one collator per comparison.
let hostCollator: Intl.Collator | null = null;

function compareNodes(a: FolderTreeNode, b: FolderTreeNode): number {
  hostCollator ??= new Intl.Collator();
  return hostCollator.compare(a.normalizedName, b.normalizedName) || a.id - b.id;
}

function sortLevel(nodes: FolderTreeNode[]): void {
  nodes.sort(compareNodes);
  for (const node of nodes) sortLevel(node.children);
}

/**
 * The top-level nodes, each with its children, every level ordered by
 * normalised name then id. A folder whose parent is not listed stands at the
 * top level. A parent chain that loops (a folder its own ancestor) would hide
 * the whole loop and make any walk endless, so the first folder of the loop
 * in list order is lifted to the top level instead.
 */
export function buildFolderTree(folders: readonly VirtualFolder[]): FolderTreeNode[] {
  const nodes = new Map<number, FolderTreeNode>();
  const order: FolderTreeNode[] = [];
  for (const folder of folders) {
    // A repeated id would show the same row twice under one key.
    if (nodes.has(folder.id)) continue;
    const node: FolderTreeNode = { ...folder, children: [] };
    nodes.set(folder.id, node);
    order.push(node);
  }

  const roots: FolderTreeNode[] = [];
  const parentOf = new Map<number, FolderTreeNode>();
  for (const node of order) {
    const parent = node.parentId === null ? undefined : nodes.get(node.parentId);
    if (parent === undefined || parent === node) {
      roots.push(node);
    } else {
      parent.children.push(node);
      parentOf.set(node.id, parent);
    }
  }

  const reached = new Set<number>();
  const reach = (node: FolderTreeNode) => {
    const pending = [node];
    while (pending.length > 0) {
      const current = pending.pop()!;
      if (reached.has(current.id)) continue;
      reached.add(current.id);
      pending.push(...current.children);
    }
  };
  roots.forEach(reach);
  for (const node of order) {
    if (reached.has(node.id)) continue;
    const parent = parentOf.get(node.id)!;
    parent.children.splice(parent.children.indexOf(node), 1);
    roots.push(node);
    reach(node);
  }

  sortLevel(roots);
  return roots;
}

/** Depth-first pre-order walk of the tree: each folder followed by its subtree. */
export function flattenFolderTree(folders: readonly VirtualFolder[]): FlatFolderEntry[] {
  return flattenNodes(buildFolderTree(folders), () => true);
}

function flattenNodes(roots: readonly FolderTreeNode[], descend: (node: FolderTreeNode) => boolean): FlatFolderEntry[] {
  const entries: FlatFolderEntry[] = [];
  const walk = (nodes: readonly FolderTreeNode[], depth: number) => {
    for (const node of nodes) {
      entries.push({ folder: node, depth });
      if (node.children.length > 0 && descend(node)) walk(node.children, depth + 1);
    }
  };
  walk(roots, 0);
  return entries;
}

export interface FolderRow extends FlatFolderEntry {
  hasChildren: boolean;
  expanded: boolean;
}

/** The rows the sidebar shows: a folder's subtree only while it is expanded. */
export function visibleFolderRows(roots: readonly FolderTreeNode[], expanded: ReadonlySet<number>): FolderRow[] {
  return flattenNodes(roots, (node) => expanded.has(node.id)).map((entry) => ({
    ...entry,
    hasChildren: entry.folder.children.length > 0,
    expanded: expanded.has(entry.folder.id),
  }));
}

/** Left indent of a sidebar folder row. */
export function folderRowIndent(depth: number): number {
  return depth * 16;
}

/** Left padding of a folder choice in the assignment dialog. */
export function assignChoiceIndent(depth: number): number {
  return 12 + 20 * depth;
}

export interface ExpansionState {
  expanded: ReadonlySet<number>;
  /** Whether the first non-empty list has already opened the tree. */
  seeded: boolean;
  /** The largest id of the last list: a folder created since has a larger one. */
  largestId: number;
  /** The folder created since the list before, shown with its parents open; null when none. */
  created: number | null;
}

export const initialExpansion: ExpansionState = Object.freeze({
  expanded: new Set<number>(),
  seeded: false,
  largestId: 0,
  created: null,
});

/**
 * The expanded set after the folder list changed: folders no longer listed
 * are forgotten (so one listed again shows closed), and the first non-empty
 * list opens every folder that has children. Later folders start closed,
 * except that a folder just created is shown: its parents open. The library
 * gives a new folder an id above every one listed, which tells it from a
 * folder listed again.
 * Returns the same state when nothing changes, so a store can skip a render.
 */
export function reconcileExpansion(state: ExpansionState, folders: readonly VirtualFolder[]): ExpansionState {
  const listed = new Map(folders.map((folder) => [folder.id, folder]));
  const kept = [...state.expanded].filter((id) => listed.has(id));
  const largestId = folders.reduce((largest, folder) => Math.max(largest, folder.id), 0);
  if (!state.seeded && folders.length > 0) {
    const opened = new Set(kept);
    for (const folder of folders) if (folder.childCount > 0) opened.add(folder.id);
    return { expanded: opened, seeded: true, largestId, created: null };
  }
  const created = state.seeded ? folders.filter((folder) => folder.id > state.largestId).at(-1) : undefined;
  if (created !== undefined) {
    const opened = new Set(kept);
    const visited = new Set<number>();
    for (let parent = listed.get(created.parentId ?? -1); parent && !visited.has(parent.id); parent = listed.get(parent.parentId ?? -1)) {
      visited.add(parent.id);
      opened.add(parent.id);
    }
    return { expanded: opened, seeded: state.seeded, largestId, created: created.id };
  }
  if (kept.length === state.expanded.size && largestId === state.largestId && state.created === null) return state;
  return { expanded: new Set(kept), seeded: state.seeded, largestId, created: null };
}

/** The expanded set with one folder opened or closed. */
export function toggleExpansion(state: ExpansionState, id: number): ExpansionState {
  const expanded = new Set(state.expanded);
  if (!expanded.delete(id)) expanded.add(id);
  return { ...state, expanded };
}

/** Pinned folders, in the order of the folder list. */
export function pinnedFolders(folders: readonly VirtualFolder[]): VirtualFolder[] {
  return folders.filter((folder) => folder.isPinned);
}

/** What a key pressed on a folder of the tree does: move the focus, open or close a folder, or show it. */
export type TreeKeyAction = { kind: 'focus' | 'toggle' | 'show'; id: number } | null;

/**
 * The tree's keys over the visible rows: Up and Down between them, Home and
 * End to the ends, Right opens a closed folder or goes to its first child,
 * Left closes an open folder or goes to its parent, Enter shows the folder.
 */
export function treeKeyActionOf(key: string, rows: readonly FolderRow[], focusedId: number): TreeKeyAction {
  const at = rows.findIndex((row) => row.folder.id === focusedId);
  const row = rows[at];
  if (row === undefined) return null;
  const focus = (index: number): TreeKeyAction => {
    const target = rows[index];
    return target ? { kind: 'focus', id: target.folder.id } : null;
  };
  switch (key) {
    case 'ArrowDown':
      return focus(Math.min(at + 1, rows.length - 1));
    case 'ArrowUp':
      return focus(Math.max(at - 1, 0));
    case 'Home':
      return focus(0);
    case 'End':
      return focus(rows.length - 1);
    case 'ArrowRight':
      if (!row.hasChildren) return null;
      return row.expanded ? focus(at + 1) : { kind: 'toggle', id: focusedId };
    case 'ArrowLeft': {
      if (row.hasChildren && row.expanded) return { kind: 'toggle', id: focusedId };
      const parent = rows.findIndex((candidate) => candidate.folder.id === row.folder.parentId);
      return parent < 0 ? null : focus(parent);
    }
    case 'Enter':
      return { kind: 'show', id: focusedId };
    default:
      return null;
  }
}
