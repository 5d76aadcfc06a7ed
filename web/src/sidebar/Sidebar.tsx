import { memo, useEffect, useId, useRef, useState, type FocusEvent, type KeyboardEvent, type ReactNode } from 'react';
import {
  Activity,
  ArchiveRestore,
  CalendarClock,
  Clock,
  FileText,
  Files,
  Folder,
  HardDrive,
  Heart,
  Inbox,
  Pin,
  Plus,
  Search,
  Settings,
  type LucideIcon,
} from 'lucide-react';
import type { IndexerStatus, LibraryScope, LibraryStats, ScanProgress, SmartScope, Tag, VirtualFolder } from '../bridge';
import { useI18n } from '../i18n';
import { useUiStore, type SidebarSectionId } from '../stores';
import { dropRowHandlers, itemDragPayload, type DragItemsAccess } from './dropTarget';
import { buildFolderTree, pinnedFolders, treeKeyActionOf, visibleFolderRows, type FolderRow } from './folderTree';
import { SidebarEntry } from './SidebarEntry';
import { useSidebarGestures } from './sidebarGestures';
import { FolderTreeRow, TagRow } from './SidebarRows';
import { SidebarSection } from './SidebarSection';
import { filterTags, indexerDot, isScopeActive, libraryEntries, smartEntries, type LibraryEntryKind } from './sidebarModel';
import { useFolderExpansion } from './useFolderExpansion';
import './sidebar.css';

export interface SidebarProps {
  tags: readonly Tag[];
  /** The flat list as the back end answers it. */
  folders: readonly VirtualFolder[];
  stats: Pick<LibraryStats, 'totalItems' | 'untaggedItems' | 'favoriteItems' | 'missingItems'>;
  scope: LibraryScope;
  /** Absent or null until the first status arrives. */
  indexerStatus?: Pick<IndexerStatus, 'state'> | null;
  /** A scan running behind the activity entry, its dialog closed; null otherwise. */
  scanActivity?: Pick<ScanProgress, 'discovered' | 'processed'> | null;
}

export interface SidebarViewProps extends SidebarProps {
  /** Sections whose key is listed are collapsed. */
  collapsedSections: readonly SidebarSectionId[];
  onToggleSection: (id: SidebarSectionId) => void;
  /** The item drag payload; the list's own outside tests. */
  dragItems?: DragItemsAccess;
  /** A dialog covers the page: a folder just created takes the focus once it is gone. */
  dialogOpen?: boolean;
}

const libraryIcons: Record<LibraryEntryKind, LucideIcon> = {
  all: Files,
  untagged: Inbox,
  favorites: Heart,
  missing: ArchiveRestore,
};

const smartIcons: Record<SmartScope, LucideIcon> = {
  recent: Clock,
  pdf: FileText,
  large: HardDrive,
  modifiedRecent: CalendarClock,
};

/**
 * The folder tree's roving focus: the last folder focused while it is shown,
 * else the folder in view, else the first; and its keys.
 */
function useFolderTreeKeys(
  rows: readonly FolderRow[],
  scope: LibraryScope,
  toggle: (id: number) => void,
  show: (id: number) => void,
) {
  const ref = useRef<HTMLUListElement>(null);
  const [focusedId, setFocusedId] = useState<number | null>(null);
  const shown = (id: number | null) => id !== null && rows.some((row) => row.folder.id === id);
  const current = scope.kind === 'folder' ? scope.folderId : null;
  const focusableId = shown(focusedId) ? focusedId : shown(current) ? current : (rows[0]?.folder.id ?? null);

  const folderIdOf = (target: EventTarget | null): number | null => {
    const item = target instanceof Element ? target.closest<HTMLElement>('[data-folder-id]') : null;
    return item ? Number(item.dataset.folderId) : null;
  };
  const onFocus = (event: FocusEvent<HTMLUListElement>) => {
    const id = folderIdOf(event.target);
    if (id !== null) setFocusedId(id);
  };
  const onKeyDown = (event: KeyboardEvent<HTMLUListElement>) => {
    // Keys on the folder's actions stay theirs; its name button is part of the item.
    if (!(event.target instanceof Element) || event.target.closest('[role="treeitem"]') === null) return;
    if (event.target.closest('.sidebar-row-actions') !== null) return;
    if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    const from = folderIdOf(event.target);
    const action = from === null ? null : treeKeyActionOf(event.key, rows, from);
    if (action === null) return;
    // Prevented, so that the page's Enter does not open the selected item too.
    event.preventDefault();
    if (action.kind === 'toggle') toggle(action.id);
    else if (action.kind === 'show') show(action.id);
    else focusFolder(action.id);
  };
  const focusFolder = (id: number) => {
    setFocusedId(id);
    ref.current?.querySelector<HTMLElement>(`[data-folder-id="${id}"] [role="treeitem"]`)?.focus();
  };
  return { ref, focusableId, onFocus, onKeyDown, focusFolder };
}

/** A folder just created is shown open to it and takes the focus, once, when no dialog covers it. */
function useFocusOnCreatedFolder(created: number | null, dialogOpen: boolean, focusFolder: (id: number) => void) {
  const focused = useRef<number | null>(null);
  useEffect(() => {
    if (created === null || dialogOpen || focused.current === created) return;
    focused.current = created;
    focusFolder(created);
  });
}

/** The sidebar with its collapsed sections kept in the UI store; memoised, as the list beside it changes often. */
export const Sidebar = memo(function Sidebar(props: SidebarProps) {
  const collapsedSections = useUiStore((state) => state.collapsedSidebarSections);
  const toggleSection = useUiStore((state) => state.toggleSidebarSection);
  const dialogOpen = useUiStore((state) => state.activeDialog !== null);
  return <SidebarView {...props} collapsedSections={collapsedSections} onToggleSection={toggleSection} dialogOpen={dialogOpen} />;
});

export function SidebarView(props: SidebarViewProps) {
  const { tags, folders, stats, scope, indexerStatus, collapsedSections, onToggleSection } = props;
  const gestures = useSidebarGestures();
  const { onScopeChange } = gestures;
  const dragItems = props.dragItems ?? itemDragPayload;
  const { t } = useI18n();
  const tagFilterId = useId();

  const [tagFilter, setTagFilter] = useState('');
  const [dropFolderId, setDropFolderId] = useState<number | null>(null);
  const [dropTagId, setDropTagId] = useState<number | null>(null);
  const expansion = useFolderExpansion(folders);

  const expanded = (id: SidebarSectionId) => !collapsedSections.includes(id);
  const sectionProps = (id: SidebarSectionId, title: string) => ({
    title,
    expanded: expanded(id),
    onToggle: () => onToggleSection(id),
  });

  const pinned = pinnedFolders(folders);
  const rows = visibleFolderRows(buildFolderTree(folders), expansion.expanded);
  const tree = useFolderTreeKeys(rows, scope, expansion.toggle, (folderId) => onScopeChange({ kind: 'folder', folderId }));
  useFocusOnCreatedFolder(expansion.created, props.dialogOpen ?? false, tree.focusFolder);
  const shownTags = filterTags(tags, tagFilter);
  const dot = indexerDot(indexerStatus);
  const counts: Record<LibraryEntryKind, number> = {
    all: stats.totalItems,
    untagged: stats.untaggedItems,
    favorites: stats.favoriteItems,
    missing: stats.missingItems,
  };

  const addButton = (label: string, onClick: () => void): ReactNode => (
    <button type="button" className="sidebar-add" aria-label={label} title={label} onClick={onClick}>
      <Plus size={16} aria-hidden="true" />
    </button>
  );

  return (
    <aside className="sidebar">
      <SidebarSection {...sectionProps('library', t('sidebar.library'))}>
        <nav aria-label={t('library.name')} className="sidebar-list">
          {libraryEntries.map(({ kind, label }) => {
            const Icon = libraryIcons[kind];
            return (
              <SidebarEntry
                key={kind}
                active={isScopeActive(scope, { kind })}
                icon={<Icon size={17} />}
                label={t(label)}
                count={counts[kind]}
                onClick={() => onScopeChange({ kind })}
              />
            );
          })}
        </nav>
      </SidebarSection>

      <div className="sidebar-scroll">
        <SidebarSection {...sectionProps('smart', t('sidebar.smartFolders'))} hint={t('smart.readOnlyHint')}>
          <div className="sidebar-list" title={t('smart.readOnlyHint')}>
            {smartEntries.map(({ smartId, label }) => {
              const Icon = smartIcons[smartId];
              return (
                <SidebarEntry
                  key={smartId}
                  compact
                  active={isScopeActive(scope, { kind: 'smart', smartId })}
                  icon={<Icon size={17} />}
                  label={t(label)}
                  onClick={() => onScopeChange({ kind: 'smart', smartId })}
                />
              );
            })}
          </div>
        </SidebarSection>

        {pinned.length > 0 && (
          <SidebarSection
            {...sectionProps('pinned', t('sidebar.pinned'))}
            action={<Pin size={13} aria-hidden="true" className="sidebar-section-pin" />}
          >
            <div className="sidebar-list">
              {pinned.map((folder) => (
                <SidebarEntry
                  key={folder.id}
                  compact
                  active={isScopeActive(scope, { kind: 'folder', folderId: folder.id })}
                  icon={<Folder size={17} color={folder.color} />}
                  label={folder.name}
                  count={folder.itemCount}
                  onClick={() => onScopeChange({ kind: 'folder', folderId: folder.id })}
                />
              ))}
            </div>
          </SidebarSection>
        )}

        <SidebarSection
          {...sectionProps('folders', t('sidebar.folders'))}
          action={addButton(t('folder.create'), gestures.onCreateFolder)}
        >
          {rows.length === 0 ? (
            <p className="sidebar-empty">{t('folder.noneCreated')}</p>
          ) : (
            <ul
              ref={tree.ref}
              role="tree"
              aria-label={t('sidebar.folders')}
              className="sidebar-list"
              onFocus={tree.onFocus}
              onKeyDown={tree.onKeyDown}
            >
              {rows.map((row) => (
                <FolderTreeRow
                  key={row.folder.id}
                  row={row}
                  active={isScopeActive(scope, { kind: 'folder', folderId: row.folder.id })}
                  isDropTarget={dropFolderId === row.folder.id}
                  dropHandlers={dropRowHandlers({
                    kind: 'folder',
                    id: row.folder.id,
                    access: dragItems,
                    setMark: setDropFolderId,
                    onDropIds: (ids) => gestures.onDropItemsOnFolder(row.folder, ids),
                  })}
                  t={t}
                  onToggleExpanded={expansion.toggle}
                  focusable={row.folder.id === tree.focusableId}
                />
              ))}
            </ul>
          )}
        </SidebarSection>

        <SidebarSection {...sectionProps('tags', t('sidebar.tags'))} action={addButton(t('sidebar.createTag'), gestures.onCreateTag)}>
          <div className="sidebar-tag-filter">
            <label htmlFor={tagFilterId} className="sr-only">
              {t('sidebar.searchTags')}
            </label>
            <Search size={15} aria-hidden="true" className="sidebar-tag-filter-icon" />
            <input
              id={tagFilterId}
              type="search"
              className="sidebar-tag-filter-input"
              value={tagFilter}
              placeholder={t('sidebar.searchTags')}
              spellCheck={false}
              autoComplete="off"
              onChange={(event) => setTagFilter(event.target.value)}
            />
          </div>
          {shownTags.length === 0 ? (
            <p className="sidebar-empty is-centred">{t('library.emptyTitle')}</p>
          ) : (
            <ul className="sidebar-list">
              {shownTags.map((tag) => (
                <TagRow
                  key={tag.id}
                  tag={tag}
                  active={isScopeActive(scope, { kind: 'tag', tagId: tag.id })}
                  isDropTarget={dropTagId === tag.id}
                  dropHandlers={dropRowHandlers({
                    kind: 'tag',
                    id: tag.id,
                    access: dragItems,
                    setMark: setDropTagId,
                    onDropIds: (ids) => gestures.onDropItemsOnTag(tag, ids),
                  })}
                  t={t}
                />
              ))}
            </ul>
          )}
        </SidebarSection>
      </div>

      <footer className="sidebar-footer">
        <button type="button" className="sidebar-footer-button" onClick={gestures.onBackup}>
          <ArchiveRestore size={17} aria-hidden="true" />
          <span className="sidebar-entry-label">{t('sidebar.backup')}</span>
        </button>
        <button type="button" className="sidebar-footer-button" onClick={gestures.onRescan}>
          <Activity size={17} aria-hidden="true" />
          <span className="sidebar-entry-label">{t('sidebar.indexing')}</span>
          {props.scanActivity && (
            <span className="sidebar-count sidebar-scan-activity" role="status" title={t('scan.indexing')}>
              {props.scanActivity.processed} / {props.scanActivity.discovered}
            </span>
          )}
          <span
            className={`sidebar-indexer-dot is-${dot.tone}`}
            role="img"
            aria-label={t(dot.labelKey)}
            title={t(dot.labelKey)}
            style={{ backgroundColor: dot.color }}
          />
        </button>
        <button type="button" className="sidebar-footer-button" onClick={gestures.onOpenSettings}>
          <Settings size={17} aria-hidden="true" />
          <span className="sidebar-entry-label">{t('common.settings')}</span>
        </button>
      </footer>
    </aside>
  );
}
