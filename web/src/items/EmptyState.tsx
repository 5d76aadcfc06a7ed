import type { LucideIcon } from 'lucide-react';
import type { ReactNode } from 'react';
import './items.css';

export type EmptyStateTone = 'empty' | 'error';

export interface EmptyStateProps {
  title: string;
  description: string;
  icon: LucideIcon;
  /** Shown under the text, typically a button. */
  action?: ReactNode;
  tone?: EmptyStateTone;
}

/** The block that stands in for a list with nothing to show. */
export function EmptyState({ title, description, icon: Icon, action, tone = 'empty' }: EmptyStateProps) {
  return (
    <div className={`empty-state empty-state--${tone}`} role={tone === 'error' ? 'alert' : 'status'}>
      <div className="empty-state-icon">
        <Icon size={25} aria-hidden="true" />
      </div>
      <h2 className="empty-state-title">{title}</h2>
      <p className="empty-state-description">{description}</p>
      {action !== undefined && action !== null && <div className="empty-state-action">{action}</div>}
    </div>
  );
}
