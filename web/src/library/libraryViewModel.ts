// What the library view derives from the root's values: the heading, the
// shortened breadcrumb trail, the sort choices and the selection toolbar's words.
import type { Language, LibraryScope, QuerySort, Tag, VirtualFolder } from '../bridge';
import { itemCountKey, type Translate, type TranslationKey } from '../i18n';
import { scopeLabel } from '../root';

// ---- Title ----

export type ScopeTitleKey =
  | 'library.allFiles'
  | 'library.untagged'
  | 'library.favorites'
  | 'library.missing'
  | 'smart.recent'
  | 'smart.pdf'
  | 'smart.large'
  | 'smart.modifiedRecent';

/** The eight texts a heading can read besides a tag, folder or directory name. */
export type ScopeTitleTexts = Readonly<Record<ScopeTitleKey, string>>;

const scopeTitleKeys: readonly ScopeTitleKey[] = [
  'library.allFiles',
  'library.untagged',
  'library.favorites',
  'library.missing',
  'smart.recent',
  'smart.pdf',
  'smart.large',
  'smart.modifiedRecent',
];

export function scopeTitleTexts(t: Translate): ScopeTitleTexts {
  return Object.fromEntries(scopeTitleKeys.map((key) => [key, t(key)])) as Record<ScopeTitleKey, string>;
}

function isScopeTitleKey(key: TranslationKey): key is ScopeTitleKey {
  return (scopeTitleKeys as readonly string[]).includes(key);
}

/**
 * The heading of the list. The breadcrumbs name scopes the same way, so the
 * wording lives once, beside them; a name that cannot be found reads "all files".
 */
export function scopeTitle(
  scope: LibraryScope,
  tags: readonly Tag[],
  folders: readonly VirtualFolder[],
  directoryTitle: string | null,
  texts: ScopeTitleTexts,
): string {
  const t = (key: TranslationKey) => (isScopeTitleKey(key) ? texts[key] : texts['library.allFiles']);
  // A blank directory name (a volume root can have one) would leave an empty heading.
  const title = directoryTitle !== null && directoryTitle.trim() !== '' ? directoryTitle : null;
  return scopeLabel(scope, title, { tags, folders, t });
}

/** The back button leads out of an indexed folder entered from the list, and only there. */
export function showsBackButton(scope: LibraryScope): boolean {
  return scope.kind === 'directory';
}

export function itemCountText(language: Language, totalItems: number, t: Translate): string {
  return t(itemCountKey(language, totalItems), { count: totalItems });
}

// ---- Breadcrumbs ----

export interface BreadcrumbEntry {
  key: string;
  label: string;
}

export interface CollapsedBreadcrumb {
  /** Position in the full trail; null for the ellipsis. */
  sourceIndex: number | null;
  key: string;
  /** Null for the ellipsis. */
  label: string | null;
}

const maxShownBreadcrumbs = 4;
const ellipsisKey = 'ellipsis';

/** Up to four entries as they are; a longer trail keeps its first entry and its last two around an ellipsis. */
export function collapseBreadcrumbs(breadcrumbs: readonly BreadcrumbEntry[]): CollapsedBreadcrumb[] {
  const entry = (index: number): CollapsedBreadcrumb => {
    const crumb = breadcrumbs[index] as BreadcrumbEntry;
    return { sourceIndex: index, key: crumb.key, label: crumb.label };
  };
  if (breadcrumbs.length <= maxShownBreadcrumbs) return breadcrumbs.map((_, index) => entry(index));
  const last = breadcrumbs.length - 1;
  return [entry(0), { sourceIndex: null, key: ellipsisKey, label: null }, entry(last - 1), entry(last)];
}

/** A single entry says no more than the title, so the title shows instead. */
export function showsBreadcrumbs(collapsed: readonly CollapsedBreadcrumb[]): boolean {
  return collapsed.length > 1;
}

export type BreadcrumbPart =
  | { kind: 'ellipsis'; key: string; chevron: boolean }
  | { kind: 'link'; key: string; label: string; sourceIndex: number; chevron: boolean }
  | { kind: 'current'; key: string; label: string; chevron: boolean };

/** How each shown entry is drawn: the last is the heading, the ellipsis is inert, the rest lead back. */
export function breadcrumbParts(collapsed: readonly CollapsedBreadcrumb[]): BreadcrumbPart[] {
  return collapsed.map((crumb, position): BreadcrumbPart => {
    const chevron = position > 0;
    if (crumb.sourceIndex === null || crumb.label === null) return { kind: 'ellipsis', key: crumb.key, chevron };
    if (position === collapsed.length - 1) return { kind: 'current', key: crumb.key, label: crumb.label, chevron };
    return { kind: 'link', key: crumb.key, label: crumb.label, sourceIndex: crumb.sourceIndex, chevron };
  });
}

// ---- Sort ----

export interface SortOption {
  value: string;
  sort: Readonly<QuerySort>;
  labelKey: TranslationKey;
}

const option = (field: QuerySort['field'], direction: QuerySort['direction'], labelKey: TranslationKey): SortOption => ({
  value: `${field}:${direction}`,
  sort: Object.freeze({ field, direction }),
  labelKey,
});

/** The select's choices, in their order. */
export const sortOptions: readonly SortOption[] = Object.freeze([
  option('name', 'asc', 'library.sort.nameAsc'),
  option('name', 'desc', 'library.sort.nameDesc'),
  option('addedAt', 'desc', 'library.sort.addedNewest'),
  option('modifiedAt', 'desc', 'library.sort.modifiedNewest'),
  option('size', 'desc', 'library.sort.sizeLargest'),
  option('size', 'asc', 'library.sort.sizeSmallest'),
]);

export function sortOptionValue(sort: QuerySort): string {
  return `${sort.field}:${sort.direction}`;
}

/** The sort of a select value; a value the select does not offer reads name ascending. */
export function sortFromOptionValue(value: string): QuerySort {
  const chosen = sortOptions.find((candidate) => candidate.value === value) ?? (sortOptions[0] as SortOption);
  return { ...chosen.sort };
}

// ---- Selection toolbar ----

export interface SelectionToolbarView {
  /** The toolbar's accessible name: "3 Sélectionné". */
  label: string;
  /** The visible count: "3 sélectionné". */
  countText: string;
}

/** Nothing at all without a selection, so the toolbar takes no space. */
export function selectionToolbarView(selectedCount: number, language: Language, t: Translate): SelectionToolbarView | null {
  if (selectedCount <= 0) return null;
  const label = `${selectedCount} ${t('common.selected')}`;
  return { label, countText: `${selectedCount} ${t('common.selected').toLocaleLowerCase(language)}` };
}
