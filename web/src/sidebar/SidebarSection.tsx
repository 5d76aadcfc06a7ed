import { useId, type ReactNode } from 'react';
import { ChevronRight } from 'lucide-react';

export interface SidebarSectionProps {
  title: string;
  expanded: boolean;
  onToggle: () => void;
  /** Element at the right end of the header (a "+" button, a pin). */
  action?: ReactNode;
  /** Tooltip of the header. */
  hint?: string;
  /** The section's content, drawn only while expanded. */
  children?: ReactNode;
}

export function SidebarSection({ title, expanded, onToggle, action, hint, children }: SidebarSectionProps) {
  const bodyId = useId();
  return (
    <section className="sidebar-section">
      <div className="sidebar-section-header">
        <button
          type="button"
          className="sidebar-section-toggle"
          aria-expanded={expanded}
          aria-controls={expanded ? bodyId : undefined}
          title={hint}
          onClick={onToggle}
        >
          <ChevronRight size={14} aria-hidden="true" className={expanded ? 'sidebar-chevron is-open' : 'sidebar-chevron'} />
          <span className="sidebar-section-title">{title}</span>
        </button>
        {action}
      </div>
      {expanded && (
        <div id={bodyId} className="sidebar-section-body">
          {children}
        </div>
      )}
    </section>
  );
}
