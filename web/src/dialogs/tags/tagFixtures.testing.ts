// Small records for the tag and folder dialog tests.
import type { Tag, VirtualFolder } from '../../bridge';

export function tag(id: number, name: string, extra: Partial<Tag> = {}): Tag {
  return { id, name, normalizedName: name.toLowerCase(), color: '#0369a1', icon: 'star', itemCount: 0, createdAt: 1, updatedAt: 1, ...extra };
}

export function folder(id: number, name: string, parentId: number | null, extra: Partial<VirtualFolder> = {}): VirtualFolder {
  return {
    id,
    parentId,
    name,
    normalizedName: name.toLowerCase(),
    color: '#047857',
    isPinned: false,
    itemCount: 0,
    childCount: 0,
    createdAt: 1,
    updatedAt: 1,
    ...extra,
  };
}
