import { ChevronRight, Ellipsis, Folder, FolderOpen, FolderPlus, type LucideIcon } from 'lucide-react';
import type { ReactNode } from 'react';
import type { Tag } from '../bridge';
import { IsolatedName } from '../components';
import type { Translate } from '../i18n';
import type { DropRowHandlers } from './dropTarget';
import { folderRowIndent, type FolderRow } from './folderTree';
import { useSidebarGestures } from './sidebarGestures';
import { namedActionLabel, rowHighlight } from './sidebarModel';
import { TagIcon } from './TagIcon';

function rowClass(base: string, isDropTarget: boolean, active: boolean): string {
  const highlight = rowHighlight(isDropTarget, active);
  if (highlight === 'dropTarget') return `${base} is-drop-target`;
  return highlight === 'active' ? `${base} is-active` : base;
}

interface RowMainProps {
  active: boolean;
  icon: ReactNode;
  label: string;
  count: number;
  /** In the folder tree the row itself takes the keys and the focus. */
  tabIndex?: number;
  /** Let the tree item be named by the folder's name and count. */
  labelId?: string;
  countId?: string;
  onOpen: () => void;
}

/** The part of a row that opens its scope. */
function RowMain({ active, icon, label, count, tabIndex, labelId, countId, onOpen }: RowMainProps) {
  return (
    <button type="button" className="sidebar-row-main" aria-current={active ? 'page' : undefined} tabIndex={tabIndex} onClick={onOpen}>
      {icon}
      <span className="sidebar-row-label" id={labelId}>
        <IsolatedName name={label} />
      </span>{' '}
      <span className="sidebar-count" id={countId}>
        {count}
      </span>
    </button>
  );
}

interface RowActionProps {
  label: string;
  icon: LucideIcon;
  /** A lone action gets the larger target. */
  large?: boolean;
  tabIndex?: number;
  onClick: () => void;
}

function RowAction({ label, icon: Icon, large = false, tabIndex, onClick }: RowActionProps) {
  return (
    <button
      type="button"
      className={large ? 'sidebar-row-action is-large' : 'sidebar-row-action'}
      aria-label={label}
      title={label}
      tabIndex={tabIndex}
      onClick={onClick}
    >
      <Icon size={15} aria-hidden="true" />
    </button>
  );
}

export interface FolderTreeRowProps {
  row: FolderRow;
  active: boolean;
  isDropTarget: boolean;
  dropHandlers: DropRowHandlers;
  t: Translate;
  onToggleExpanded: (id: number) => void;
  /** The tree's one tab stop: this folder and its actions are reached by Tab, the others by the arrow keys. */
  focusable: boolean;
}

export function FolderTreeRow({ row, active, isDropTarget, dropHandlers, t, onToggleExpanded, focusable }: FolderTreeRowProps) {
  const { onScopeChange, onCreateChildFolder, onEditFolder } = useSidebarGestures();
  const { folder, depth, hasChildren, expanded } = row;
  const FolderIcon = expanded && hasChildren ? FolderOpen : Folder;
  const actionTabIndex = focusable ? 0 : -1;
  // WebKit reads a tree only when nothing but tree items, groups and
  // presentation stands between it and its items: the folder's actions sit in
  // the item, which is named by the folder's name and count alone.
  const labelId = `sidebar-folder-name-${folder.id}`;
  const countId = `sidebar-folder-count-${folder.id}`;
  return (
    <li
      role="presentation"
      className={rowClass('sidebar-row sidebar-folder-row', isDropTarget, active)}
      style={{ paddingLeft: folderRowIndent(depth) }}
      data-folder-id={folder.id}
      {...dropHandlers}
    >
      <div
        role="treeitem"
        className="sidebar-tree-item"
        aria-labelledby={`${labelId} ${countId}`}
        aria-level={depth + 1}
        aria-expanded={hasChildren ? expanded : undefined}
        aria-selected={active}
        tabIndex={actionTabIndex}
      >
        {/* For the pointer: Right and Left on the folder do the same. */}
        <button
          type="button"
          className="sidebar-expander"
          aria-hidden="true"
          title={t(expanded ? 'folder.collapse' : 'folder.expand')}
          tabIndex={-1}
          disabled={!hasChildren}
          onClick={() => onToggleExpanded(folder.id)}
        >
          {hasChildren && (
            <ChevronRight size={14} aria-hidden="true" className={expanded ? 'sidebar-chevron is-open' : 'sidebar-chevron'} />
          )}
        </button>
        <RowMain
          active={active}
          icon={<FolderIcon size={17} color={folder.color} aria-hidden="true" className="sidebar-row-icon" />}
          label={folder.name}
          count={folder.itemCount}
          labelId={labelId}
          countId={countId}
          tabIndex={-1}
          onOpen={() => onScopeChange({ kind: 'folder', folderId: folder.id })}
        />
        <span className="sidebar-row-actions" role="group" aria-label={folder.name}>
          <RowAction
            label={namedActionLabel(t('folder.createChild'), folder.name)}
            icon={FolderPlus}
            tabIndex={actionTabIndex}
            onClick={() => onCreateChildFolder(folder)}
          />
          <RowAction
            label={namedActionLabel(t('common.edit'), folder.name)}
            icon={Ellipsis}
            tabIndex={actionTabIndex}
            onClick={() => onEditFolder(folder)}
          />
        </span>
      </div>
    </li>
  );
}

export interface TagRowProps {
  tag: Tag;
  active: boolean;
  isDropTarget: boolean;
  dropHandlers: DropRowHandlers;
  t: Translate;
}

export function TagRow({ tag, active, isDropTarget, dropHandlers, t }: TagRowProps) {
  const { onScopeChange, onEditTag } = useSidebarGestures();
  return (
    <li
      className={rowClass('sidebar-row sidebar-tag-row', isDropTarget, active)}
      aria-label={tag.name}
      data-tag-id={tag.id}
      {...dropHandlers}
    >
      <RowMain
        active={active}
        icon={
          <span className="sidebar-tag-swatch" style={{ backgroundColor: tag.color }} aria-hidden="true">
            <TagIcon icon={tag.icon} size={13} />
          </span>
        }
        label={tag.name}
        count={tag.itemCount}
        onOpen={() => onScopeChange({ kind: 'tag', tagId: tag.id })}
      />
      <span className="sidebar-row-actions">
        <RowAction label={namedActionLabel(t('common.edit'), tag.name)} icon={Ellipsis} large onClick={() => onEditTag(tag)} />
      </span>
    </li>
  );
}
