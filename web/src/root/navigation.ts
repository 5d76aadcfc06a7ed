// Where the item list stands, in words: scope labels, the folder ancestry
// and the trail of indexed folders entered by opening them.
import type { LibraryScope, Tag, VirtualFolder } from '../bridge';
import type { TranslationKey } from '../i18n';
import type { NavigationEntry } from './rootState';

export type LabelText = (key: TranslationKey) => string;

export interface Breadcrumb {
  key: string;
  label: string;
  scope: LibraryScope;
  /** The directory title to restore with the scope. */
  title: string | null;
  /** The navigation history to restore with the scope. */
  history: NavigationEntry[];
}

export interface LabelSources {
  tags: readonly Tag[];
  folders: readonly VirtualFolder[];
  t: LabelText;
}

const smartKeys = {
  recent: 'smart.recent',
  pdf: 'smart.pdf',
  large: 'smart.large',
  modifiedRecent: 'smart.modifiedRecent',
} as const satisfies Record<string, TranslationKey>;

/** The heading of a scope; anything that cannot be named reads "all files". */
export function scopeLabel(scope: LibraryScope, title: string | null, { tags, folders, t }: LabelSources): string {
  const allFiles = t('library.allFiles');
  switch (scope.kind) {
    case 'untagged':
      return t('library.untagged');
    case 'favorites':
      return t('library.favorites');
    case 'missing':
      return t('library.missing');
    case 'tag':
      return tags.find((tag) => tag.id === scope.tagId)?.name ?? allFiles;
    case 'folder':
      return folders.find((folder) => folder.id === scope.folderId)?.name ?? allFiles;
    case 'directory':
      return title ?? allFiles;
    case 'smart':
      return t(Object.hasOwn(smartKeys, scope.smartId) ? smartKeys[scope.smartId] : 'smart.modifiedRecent');
    default:
      return allFiles;
  }
}

/**
 * True when the folder `startId` is `targetId` or lies below it. A start that
 * is not listed, a broken parent chain or a cycle ends the walk with false.
 */
export function isFolderWithin(folders: readonly VirtualFolder[], startId: number, targetId: number): boolean {
  const byId = new Map(folders.map((folder) => [folder.id, folder]));
  const visited = new Set<number>();
  let current = byId.get(startId);
  while (current && !visited.has(current.id)) {
    if (current.id === targetId) return true;
    visited.add(current.id);
    current = current.parentId === null ? undefined : byId.get(current.parentId);
  }
  return false;
}

export interface BreadcrumbSources extends LabelSources {
  scope: LibraryScope;
  directoryTitle: string | null;
  history: readonly NavigationEntry[];
}

/** The trail above the current scope: folder ancestry, or origin then the directories entered. */
export function buildBreadcrumbs(sources: BreadcrumbSources): Breadcrumb[] {
  const { scope, directoryTitle, history, folders } = sources;
  if (scope.kind === 'folder') {
    const byId = new Map(folders.map((folder) => [folder.id, folder]));
    const chain: VirtualFolder[] = [];
    const met = new Set<number>();
    let current = byId.get(scope.folderId);
    while (current && !met.has(current.id)) {
      met.add(current.id);
      chain.push(current);
      current = current.parentId === null ? undefined : byId.get(current.parentId);
    }
    return chain.reverse().map((folder) => ({
      key: `folder-${folder.id}`,
      label: folder.name,
      scope: { kind: 'folder', folderId: folder.id },
      title: null,
      history: [],
    }));
  }
  if (scope.kind === 'directory') {
    const origin: NavigationEntry = history.find((entry) => entry.scope.kind !== 'directory') ?? {
      scope: { kind: 'all' },
      title: null,
    };
    const directories: NavigationEntry[] = [
      ...history.filter((entry) => entry.scope.kind === 'directory'),
      { scope, title: directoryTitle },
    ];
    const crumbs: Breadcrumb[] = [
      {
        key: `origin-${origin.scope.kind}`,
        label: scopeLabel(origin.scope, origin.title, sources),
        scope: origin.scope,
        title: origin.title,
        history: [],
      },
    ];
    directories.forEach((entry, index) => {
      crumbs.push({
        key: `directory-${entry.scope.kind === 'directory' ? entry.scope.folderId : ''}`,
        label: scopeLabel(entry.scope, entry.title, sources),
        scope: entry.scope,
        title: entry.title,
        history: [origin, ...directories.slice(0, index)],
      });
    });
    return crumbs;
  }
  return [];
}
