import type { RefObject } from 'react';
import { FilePlus, FolderPlus, Plus } from 'lucide-react';
import type {
  IndexerStatus,
  LibraryItem,
  ScanProgress,
  LibraryScope,
  LibraryStats,
  NormalizedError,
  ParsedSearch,
  QuerySort,
  Tag,
  VirtualFolder,
} from '../bridge';
import { useI18n } from '../i18n';
import { ItemList } from '../items';
import { FilterChips, SearchBox } from '../search';
import { Sidebar } from '../sidebar';
import { DropOverlay } from './DropOverlay';
import { hasMorePages } from './itemListCallbacks';
import { LibraryHeader } from './LibraryHeader';
import { useLibraryGestures } from './libraryGestures';
import type { BreadcrumbEntry } from './libraryViewModel';
import { SelectionToolbar } from './SelectionToolbar';
import './library.css';

export interface LibraryViewProps {
  items: readonly LibraryItem[];
  totalItems: number;
  nextCursor: string | null;
  loading: boolean;
  error: NormalizedError | null;
  query: string;
  parsedSearch: ParsedSearch;
  scope: LibraryScope;
  sort: QuerySort;
  tags: readonly Tag[];
  folders: readonly VirtualFolder[];
  stats: LibraryStats;
  indexerStatus: IndexerStatus | null;
  /** A scan running behind the sidebar's activity entry, if any. */
  scanActivity?: Pick<ScanProgress, 'discovered' | 'processed'> | null;
  /** The indexed folder being browsed when the scope is a directory. */
  directoryTitle: string | null;
  /** Empty outside folder and directory scopes. */
  breadcrumbs: readonly BreadcrumbEntry[];
  selectedIds: ReadonlySet<number>;
  compactRows: boolean;
  openOnDoubleClick: boolean;
  /** The root focuses the search field through it on Ctrl+F. */
  searchInputRef?: RefObject<HTMLInputElement | null>;
  /** Files from outside are being dragged over the window. */
  dropActive: boolean;
}

/**
 * The main screen; every value comes from the root and every gesture goes back
 * to it through the gestures' contexts of the view, the list and the sidebar.
 */
export function LibraryView(props: LibraryViewProps) {
  const { t } = useI18n();
  const { selectedIds } = props;
  const gestures = useLibraryGestures();
  return (
    <div className="library-view">
      {/* A named region: every text of the page sits in a landmark. */}
      <section className="library-top-strip" aria-label={t('library.name')}>
        <span className="library-top-strip-name">{t('library.name')}</span>
        <button
          type="button"
          className="library-icon-button"
          aria-label={t('welcome.addFiles')}
          title={t('welcome.addFiles')}
          onClick={gestures.onAddFiles}
        >
          <Plus size={16} aria-hidden="true" />
        </button>
      </section>
      <div className="library-body">
        <Sidebar
          tags={props.tags}
          folders={props.folders}
          stats={props.stats}
          scope={props.scope}
          indexerStatus={props.indexerStatus}
          scanActivity={props.scanActivity}
        />
        <main className="library-main">
          <div className="library-content">
            <LibraryHeader
              scope={props.scope}
              tags={props.tags}
              folders={props.folders}
              directoryTitle={props.directoryTitle}
              breadcrumbs={props.breadcrumbs}
              totalItems={props.totalItems}
              sort={props.sort}
            />
            <SearchBox
              query={props.query}
              placeholder={t('library.searchPlaceholder')}
              label={t('common.search')}
              onQueryChange={gestures.onQueryChange}
              inputRef={props.searchInputRef}
            />
            <FilterChips
              query={props.query}
              parsedSearch={props.parsedSearch}
              onQueryChange={gestures.onQueryChange}
              onChipRemovedByKey={() => props.searchInputRef?.current?.focus()}
            />
            <div className="library-add-buttons">
              <button type="button" className="library-add-button library-add-primary" onClick={gestures.onAddFiles}>
                <FilePlus size={18} aria-hidden="true" />
                <span>{t('library.addFiles')}</span>
              </button>
              <button type="button" className="library-add-button library-add-outlined" onClick={gestures.onAddFolder}>
                <FolderPlus size={18} aria-hidden="true" />
                <span>{t('library.addProjectFolder')}</span>
              </button>
            </div>
            {/* The toolbar's place is kept while nothing is selected: the click
                that selects must not move the list under the pointer, or the
                second click of a double click lands on the toolbar or the row above. */}
            <div className="library-selection-slot">
              <SelectionToolbar selectedCount={selectedIds.size} />
            </div>
            <div className="library-list-slot">
              <ItemList
                items={props.items}
                error={props.error}
                loading={props.loading}
                hasMore={hasMorePages(props.nextCursor)}
                selectedIds={selectedIds}
                compact={props.compactRows}
                openOnDoubleClick={props.openOnDoubleClick}
              />
            </div>
          </div>
        </main>
      </div>
      {props.dropActive && <DropOverlay />}
    </div>
  );
}
