import type { ReactNode } from 'react';
import { IsolatedName } from '../components';

export interface SidebarEntryProps {
  active: boolean;
  /** A 17 px icon. */
  icon: ReactNode;
  label: string;
  /** Shown whenever given, 0 included. */
  count?: number;
  compact?: boolean;
  onClick: () => void;
}

export function SidebarEntry({ active, icon, label, count, compact = false, onClick }: SidebarEntryProps) {
  const classes = ['sidebar-entry', compact && 'is-compact', active && 'is-active'].filter(Boolean).join(' ');
  return (
    <button type="button" className={classes} aria-current={active ? 'page' : undefined} onClick={onClick}>
      <span className="sidebar-entry-icon" aria-hidden="true">
        {icon}
      </span>
      <span className="sidebar-entry-label">
        <IsolatedName name={label} />
      </span>
      {count !== undefined && <span className="sidebar-count">{count}</span>}
    </button>
  );
}
