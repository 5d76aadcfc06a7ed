// The sidebar's small decisions, kept out of the components so they can be
// checked without a page.
import type { IndexerStatus, LibraryScope, SmartScope, Tag } from '../bridge';
import type { TranslationKey } from '../i18n';

export type LibraryEntryKind = 'all' | 'untagged' | 'favorites' | 'missing';

export const libraryEntries: readonly { kind: LibraryEntryKind; label: TranslationKey }[] = [
  { kind: 'all', label: 'library.allFiles' },
  { kind: 'untagged', label: 'library.untagged' },
  { kind: 'favorites', label: 'library.favorites' },
  { kind: 'missing', label: 'library.missing' },
];

export const smartEntries: readonly { smartId: SmartScope; label: TranslationKey }[] = [
  { smartId: 'recent', label: 'smart.recent' },
  { smartId: 'pdf', label: 'smart.pdf' },
  { smartId: 'large', label: 'smart.large' },
  { smartId: 'modifiedRecent', label: 'smart.modifiedRecent' },
];

/** Where a sidebar row points; each kind of row is active only for its own scope. */
export type SidebarTarget =
  | { kind: LibraryEntryKind }
  | { kind: 'smart'; smartId: SmartScope }
  | { kind: 'folder'; folderId: number }
  | { kind: 'tag'; tagId: number };

export function isScopeActive(scope: LibraryScope, target: SidebarTarget): boolean {
  if (scope.kind !== target.kind) return false;
  switch (target.kind) {
    case 'smart':
      return scope.kind === 'smart' && scope.smartId === target.smartId;
    case 'folder':
      return scope.kind === 'folder' && scope.folderId === target.folderId;
    case 'tag':
      return scope.kind === 'tag' && scope.tagId === target.tagId;
    default:
      return true;
  }
}

/** The tags whose lower-cased name holds the trimmed, lower-cased filter, in input order. */
export function filterTags<T extends Pick<Tag, 'name'>>(tags: readonly T[], filter: string): T[] {
  const needle = filter.trim().toLowerCase();
  if (needle === '') return [...tags];
  return tags.filter((tag) => tag.name.toLowerCase().includes(needle));
}

export type IndexerTone = 'danger' | 'warning' | 'success';

export interface IndexerDot {
  tone: IndexerTone;
  /** The state's name in the interface's language; idle when the status is not known yet. */
  labelKey: TranslationKey;
  /** The theme variable that colours the dot. */
  color: string;
}

const toneColors: Record<IndexerTone, string> = {
  danger: 'var(--app-danger)',
  warning: 'var(--app-warning)',
  success: 'var(--app-success)',
};

export function indexerDot(status: Pick<IndexerStatus, 'state'> | null | undefined): IndexerDot {
  const state = status?.state ?? 'idle';
  const tone: IndexerTone = state === 'error' ? 'danger' : state === 'scanning' ? 'warning' : 'success';
  return { tone, labelKey: `sidebar.indexerState.${state}`, color: toneColors[tone] };
}

/** The row background, strongest reason first. */
export type RowHighlight = 'dropTarget' | 'active' | 'none';

export function rowHighlight(isDropTarget: boolean, active: boolean): RowHighlight {
  if (isDropTarget) return 'dropTarget';
  return active ? 'active' : 'none';
}

/** The element name followed by a space and the row's name ("Modifier Travail"). */
export function namedActionLabel(action: string, name: string): string {
  return `${action} ${name}`;
}
