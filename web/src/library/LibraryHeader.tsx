import { useId } from 'react';
import { ArrowLeft, ChevronRight } from 'lucide-react';
import type { LibraryScope, QuerySort, Tag, VirtualFolder } from '../bridge';
import { IsolatedName } from '../components';
import { useI18n } from '../i18n';
import { useLibraryGestures } from './libraryGestures';
import {
  breadcrumbParts,
  collapseBreadcrumbs,
  itemCountText,
  scopeTitle,
  scopeTitleTexts,
  showsBackButton,
  showsBreadcrumbs,
  sortFromOptionValue,
  sortOptions,
  sortOptionValue,
  type BreadcrumbEntry,
  type CollapsedBreadcrumb,
} from './libraryViewModel';
import './library.css';

export interface LibraryHeaderProps {
  scope: LibraryScope;
  tags: readonly Tag[];
  folders: readonly VirtualFolder[];
  directoryTitle: string | null;
  breadcrumbs: readonly BreadcrumbEntry[];
  totalItems: number;
  sort: QuerySort;
}

export function LibraryHeader({
  scope,
  tags,
  folders,
  directoryTitle,
  breadcrumbs,
  totalItems,
  sort,
}: LibraryHeaderProps) {
  const { language, t } = useI18n();
  const { onNavigateBack, onNavigateBreadcrumb, onSortChange } = useLibraryGestures();
  const sortId = useId();
  const collapsed = collapseBreadcrumbs(breadcrumbs);
  return (
    <div className="library-header">
      {showsBackButton(scope) && (
        <button
          type="button"
          className="library-icon-button"
          aria-label={t('library.back')}
          title={t('library.back')}
          onClick={onNavigateBack}
        >
          <ArrowLeft size={16} aria-hidden="true" />
        </button>
      )}
      {showsBreadcrumbs(collapsed) ? (
        <Breadcrumbs collapsed={collapsed} label={t('library.breadcrumb')} onNavigate={onNavigateBreadcrumb} />
      ) : (
        <h1 className="library-title">
          <IsolatedName name={scopeTitle(scope, tags, folders, directoryTitle, scopeTitleTexts(t))} />
        </h1>
      )}
      <span className="library-count">{itemCountText(language, totalItems, t)}</span>
      <span className="library-sort">
        <label htmlFor={sortId} className="library-sort-label">
          {t('library.sortBy')}
        </label>
        <select
          id={sortId}
          className="library-sort-select"
          value={sortOptionValue(sort)}
          onChange={(event) => onSortChange(sortFromOptionValue(event.target.value))}
        >
          {sortOptions.map((choice) => (
            <option key={choice.value} value={choice.value}>
              {t(choice.labelKey)}
            </option>
          ))}
        </select>
      </span>
    </div>
  );
}

interface BreadcrumbsProps {
  collapsed: readonly CollapsedBreadcrumb[];
  label: string;
  onNavigate: (index: number) => void;
}

function Breadcrumbs({ collapsed, label, onNavigate }: BreadcrumbsProps) {
  return (
    <nav className="library-breadcrumbs" aria-label={label}>
      {breadcrumbParts(collapsed).map((part) => (
        <span key={part.key} className="library-breadcrumb">
          {part.chevron && <ChevronRight className="library-breadcrumb-chevron" size={14} aria-hidden="true" />}
          {part.kind === 'ellipsis' && <span className="library-breadcrumb-ellipsis">…</span>}
          {part.kind === 'link' && (
            <button
              type="button"
              className="library-breadcrumb-link"
              title={part.label}
              onClick={() => onNavigate(part.sourceIndex)}
            >
              <IsolatedName name={part.label} />
            </button>
          )}
          {part.kind === 'current' && (
            <h1 className="library-title library-breadcrumb-current" title={part.label}>
              <IsolatedName name={part.label} />
            </h1>
          )}
        </span>
      ))}
    </nav>
  );
}
