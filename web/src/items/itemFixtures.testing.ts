// One library row as the back end lists it, with only what a case changes.
import type { LibraryItem, TagSummary } from '../bridge';

export function libraryItem(overrides: Partial<LibraryItem> = {}): LibraryItem {
  const id = overrides.id ?? 1;
  return {
    id,
    name: `rapport-${id}.pdf`,
    extension: 'pdf',
    itemKind: 'file',
    displayPath: `C:\\Docs\\rapport-${id}.pdf`,
    parentPath: 'C:\\Docs',
    sizeBytes: 2048,
    modifiedAt: 1_700_000_000,
    addedAt: 1_700_000_100,
    lastSeenAt: 1_700_000_200,
    status: 'available',
    isFavorite: false,
    watchRootId: 1,
    tags: [],
    ...overrides,
  };
}

export function tags(count: number): TagSummary[] {
  return Array.from({ length: count }, (_, index) => ({
    id: index + 1,
    name: `Tag ${index + 1}`,
    color: '#1d4ed8',
    icon: null,
  }));
}
