// Small records for the sidebar tests.
import type { Tag, VirtualFolder } from '../bridge';

export function folder(id: number, parentId: number | null, name: string, extra: Partial<VirtualFolder> = {}): VirtualFolder {
  return {
    id,
    parentId,
    name,
    normalizedName: name.toLowerCase(),
    color: '#0369a1',
    isPinned: false,
    itemCount: 0,
    childCount: 0,
    createdAt: 1_700_000_000,
    updatedAt: 1_700_000_000,
    ...extra,
  };
}

export function tag(id: number, name: string, extra: Partial<Tag> = {}): Tag {
  return {
    id,
    name,
    normalizedName: name.toLowerCase(),
    color: '#be185d',
    icon: null,
    itemCount: 0,
    createdAt: 1_700_000_000,
    updatedAt: 1_700_000_000,
    ...extra,
  };
}
