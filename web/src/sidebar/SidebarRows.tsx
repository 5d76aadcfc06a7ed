import { ChevronRight, Ellipsis, Folder, FolderOpen, FolderPlus } from 'lucide-react';
import type { Tag, VirtualFolder } from '../bridge';
import type { Translate } from '../i18n';
import type { DropRowHandlers } from './dropTarget';
import { folderRowIndent, type FolderRow } from './folderTree';
import { namedActionLabel, rowHighlight } from './sidebarModel';
import { TagIcon } from './TagIcon';

function rowClass(base: string, isDropTarget: boolean, active: boolean): string {
  const highlight = rowHighlight(isDropTarget, active);
  if (highlight === 'dropTarget') return `${base} is-drop-target`;
  return highlight === 'active' ? `${base} is-active` : base;
}

export interface FolderTreeRowProps {
  row: FolderRow;
  active: boolean;
  isDropTarget: boolean;
  dropHandlers: DropRowHandlers;
  t: Translate;
  onToggleExpanded: (id: number) => void;
  onOpen: (folder: VirtualFolder) => void;
  onCreateChild: (folder: VirtualFolder) => void;
  onEdit: (folder: VirtualFolder) => void;
}

export function FolderTreeRow({ row, active, isDropTarget, dropHandlers, t, onToggleExpanded, onOpen, onCreateChild, onEdit }: FolderTreeRowProps) {
  const { folder, depth, hasChildren, expanded } = row;
  const FolderIcon = expanded && hasChildren ? FolderOpen : Folder;
  return (
    <li
      className={rowClass('sidebar-row sidebar-folder-row', isDropTarget, active)}
      style={{ paddingLeft: folderRowIndent(depth) }}
      data-folder-id={folder.id}
      {...dropHandlers}
    >
      <button
        type="button"
        className="sidebar-expander"
        aria-label={t(expanded ? 'folder.collapse' : 'folder.expand')}
        aria-expanded={hasChildren ? expanded : undefined}
        disabled={!hasChildren}
        onClick={() => onToggleExpanded(folder.id)}
      >
        {hasChildren && (
          <ChevronRight size={14} aria-hidden="true" className={expanded ? 'sidebar-chevron is-open' : 'sidebar-chevron'} />
        )}
      </button>
      <button type="button" className="sidebar-row-main" aria-current={active ? 'page' : undefined} onClick={() => onOpen(folder)}>
        <FolderIcon size={17} color={folder.color} aria-hidden="true" className="sidebar-row-icon" />
        <span className="sidebar-row-label">{folder.name}</span>
        <span className="sidebar-count">{folder.itemCount}</span>
      </button>
      <span className="sidebar-row-actions">
        <button
          type="button"
          className="sidebar-row-action"
          aria-label={namedActionLabel(t('folder.createChild'), folder.name)}
          title={namedActionLabel(t('folder.createChild'), folder.name)}
          onClick={() => onCreateChild(folder)}
        >
          <FolderPlus size={15} aria-hidden="true" />
        </button>
        <button
          type="button"
          className="sidebar-row-action"
          aria-label={namedActionLabel(t('common.edit'), folder.name)}
          title={namedActionLabel(t('common.edit'), folder.name)}
          onClick={() => onEdit(folder)}
        >
          <Ellipsis size={15} aria-hidden="true" />
        </button>
      </span>
    </li>
  );
}

export interface TagRowProps {
  tag: Tag;
  active: boolean;
  isDropTarget: boolean;
  dropHandlers: DropRowHandlers;
  t: Translate;
  onOpen: (tag: Tag) => void;
  onEdit: (tag: Tag) => void;
}

export function TagRow({ tag, active, isDropTarget, dropHandlers, t, onOpen, onEdit }: TagRowProps) {
  return (
    <li className={rowClass('sidebar-row sidebar-tag-row', isDropTarget, active)} data-tag-id={tag.id} {...dropHandlers}>
      <button type="button" className="sidebar-row-main" aria-current={active ? 'page' : undefined} onClick={() => onOpen(tag)}>
        <span className="sidebar-tag-swatch" style={{ backgroundColor: tag.color }} aria-hidden="true">
          <TagIcon icon={tag.icon} size={13} />
        </span>
        <span className="sidebar-row-label">{tag.name}</span>
        <span className="sidebar-count">{tag.itemCount}</span>
      </button>
      <span className="sidebar-row-actions">
        <button
          type="button"
          className="sidebar-row-action is-large"
          aria-label={namedActionLabel(t('common.edit'), tag.name)}
          title={namedActionLabel(t('common.edit'), tag.name)}
          onClick={() => onEdit(tag)}
        >
          <Ellipsis size={15} aria-hidden="true" />
        </button>
      </span>
    </li>
  );
}
