import { memo, useCallback, useEffect, useMemo, useRef, useState, type FocusEvent, type KeyboardEvent } from 'react';
import { CircleAlert, FolderSearch, LoaderCircle } from 'lucide-react';
import type { ItemVisualInfo, LibraryItem, NormalizedError } from '../bridge';
import { useI18n } from '../i18n';
import { EmptyState } from './EmptyState';
import { useItemGestures } from './itemGestures';
import { ItemRow } from './ItemRow';
import { loadMoreOutcome, type PendingLoad } from './loadMoreFocus';
import { RowIconSprite } from './RowIcons';
import { listContentOf, listFooterOf, listMoveOf, selectOnlyFlags } from './rowModel';
import { useItemVisuals } from './thumbnails';
import './items.css';

export interface ItemListProps {
  /** The pages loaded so far, in the back end's order. */
  items: readonly LibraryItem[];
  /** The last failed query, or none. */
  error: NormalizedError | null;
  loading: boolean;
  hasMore: boolean;
  /** In the selection's insertion order. */
  selectedIds: ReadonlySet<number>;
  compact?: boolean;
  openOnDoubleClick: boolean;
}

// A new page is laid out only as far as its blocks reach into the view:
// blocks of 20 rows did the next page of a 2,000-row list in about half the
// time that blocks of 50 took.
const ROWS_PER_BLOCK = 20;

export interface RowBlock {
  key: number;
  items: readonly LibraryItem[];
}

/**
 * The rows in blocks, keyed by position: a row keeps its block as pages are
 * appended. A block whose rows are the very items of the `previous` block at
 * its place is that block object, so that its memoised component skips it:
 * a next page then renders its own rows, not every row held.
 */
export function rowBlocks(items: readonly LibraryItem[], previous: readonly RowBlock[] = []): RowBlock[] {
  const blocks: RowBlock[] = [];
  for (let start = 0, index = 0; start < items.length; start += ROWS_PER_BLOCK, index += 1) {
    const end = Math.min(start + ROWS_PER_BLOCK, items.length);
    const before = previous.at(index);
    let same = before?.items.length === end - start;
    for (let at = start; same && at < end; at += 1) same = before?.items[at - start] === items[at];
    blocks.push(before && same ? before : { key: start, items: items.slice(start, end) });
  }
  return blocks;
}

interface ItemBlockProps {
  block: RowBlock;
  selectedIds: ReadonlySet<number>;
  currentSelection: () => ReadonlySet<number>;
  compact: boolean;
  visuals: ReadonlyMap<number, ItemVisualInfo>;
  openOnDoubleClick: boolean;
  /** The list's tab stop when it is a row of this block, else null. */
  activeId: number | null;
}

// A block of rows off screen is skipped whole by layout, so a long list
// scrolls at the cost of the blocks in view.
const ItemBlock = memo(function ItemBlock({
  block,
  selectedIds,
  currentSelection,
  compact,
  visuals,
  openOnDoubleClick,
  activeId,
}: ItemBlockProps) {
  return (
    <div
      role="rowgroup"
      className="item-list-block"
      style={{ containIntrinsicSize: `auto ${block.items.length * (compact ? 72 : 84)}px` }}
    >
      {block.items.map((item) => (
        <ItemRow
          key={item.id}
          item={item}
          selected={selectedIds.has(item.id)}
          currentSelection={currentSelection}
          compact={compact}
          visual={visuals.get(item.id) ?? null}
          openOnDoubleClick={openOnDoubleClick}
          active={item.id === activeId}
        />
      ))}
    </div>
  );
});

/** The listed row an event happened in, by its id. */
function rowIdOf(target: EventTarget | null): number | null {
  const row = target instanceof Element ? target.closest<HTMLElement>('[data-item-id]') : null;
  return row ? Number(row.dataset.itemId) : null;
}

/** Every loaded row is rendered: pages are 100 items and there is no windowing. */
export const ItemList = memo(function ItemList({
  items,
  error,
  loading,
  hasMore,
  selectedIds,
  compact = false,
  openOnDoubleClick,
}: ItemListProps) {
  const { t } = useI18n();
  const { onRetry, onLoadMore, onSelect } = useItemGestures();
  const visuals = useItemVisuals(items);
  // One accessor for every row, so a selection change reaches only the rows whose flag moved.
  const selectionRef = useRef(selectedIds);
  selectionRef.current = selectedIds;
  const currentSelection = useCallback(() => selectionRef.current, []);
  const content = listContentOf({ error, loading, itemCount: items.length });
  const gridRef = useRef<HTMLDivElement>(null);
  // The row that holds the list's one tab stop: the last one focused while it is listed, else the first.
  const [focusedId, setFocusedId] = useState<number | null>(null);
  const focusedIndex = focusedId === null ? -1 : items.findIndex((item) => item.id === focusedId);
  const activeId = focusedIndex >= 0 ? focusedId : (items[0]?.id ?? null);
  const activeBlock = Math.floor(Math.max(focusedIndex, 0) / ROWS_PER_BLOCK);
  // The blocks of the last render, reused where their rows are the same.
  const blocksRef = useRef<RowBlock[]>([]);
  const blocks = useMemo(() => rowBlocks(items, blocksRef.current), [items]);
  blocksRef.current = blocks;

  // Asked for more from the button: the first new row takes the focus and
  // the count is announced once the page is in.
  const pendingLoad = useRef<PendingLoad | null>(null);
  const [loadedMore, setLoadedMore] = useState('');
  useEffect(() => {
    if (pendingLoad.current === null) return;
    const outcome = loadMoreOutcome(pendingLoad.current, items, loading);
    if (outcome.kind === 'wait') return;
    pendingLoad.current = null;
    if (outcome.kind === 'drop') return;
    setFocusedId(outcome.id);
    gridRef.current?.querySelector<HTMLElement>(`[data-item-id="${outcome.id}"]`)?.focus();
    setLoadedMore(t('library.loadedMore', { count: outcome.added }));
  }, [items, loading, t]);
  const loadMore = () => {
    pendingLoad.current = { listed: items.length, firstId: items[0]?.id ?? null };
    setLoadedMore('');
    onLoadMore();
  };

  const onFocus = (event: FocusEvent<HTMLDivElement>) => {
    const id = rowIdOf(event.target);
    if (id !== null) setFocusedId(id);
  };
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const from = rowIdOf(event.target);
    if (from === null || event.altKey) return;
    const move = listMoveOf(event, items.map((item) => item.id), from);
    if (move === null) return;
    event.preventDefault();
    setFocusedId(move.id);
    gridRef.current?.querySelector<HTMLElement>(`[data-item-id="${move.id}"]`)?.focus();
    if (move.selection === 'only') onSelect(move.id, selectOnlyFlags);
    else if (move.selection === 'range') onSelect(move.id, { toggle: false, range: true });
  };

  if (content === 'error') {
    return (
      <EmptyState
        tone="error"
        icon={CircleAlert}
        title={t('app.initializationError')}
        description={error?.message ?? ''}
        action={
          <button type="button" className="item-list-button" onClick={onRetry}>
            {t('common.retry')}
          </button>
        }
      />
    );
  }
  if (content === 'empty') {
    return <EmptyState icon={FolderSearch} title={t('library.emptyTitle')} description={t('library.emptyDescription')} />;
  }

  const footer = listFooterOf({ loading, hasMore });
  return (
    <div className="item-list-wrapper">
      <RowIconSprite />
      <div
        ref={gridRef}
        role="grid"
        className="item-list"
        aria-label={t('library.name')}
        aria-multiselectable="true"
        aria-busy={loading}
        onFocus={onFocus}
        onKeyDown={onKeyDown}
      >
        {blocks.map((block, index) => (
          <ItemBlock
            key={block.key}
            block={block}
            selectedIds={selectedIds}
            currentSelection={currentSelection}
            compact={compact}
            visuals={visuals}
            openOnDoubleClick={openOnDoubleClick}
            activeId={index === activeBlock ? activeId : null}
          />
        ))}
      </div>
      {footer === 'loading' && (
        <div className="item-list-loading" role="status">
          <LoaderCircle className="animate-spin item-list-loader" size={18} aria-hidden="true" />
          <span>{t('app.loading')}</span>
        </div>
      )}
      {footer === 'loadMore' && (
        <button type="button" className="item-list-button item-list-more" onClick={loadMore}>
          {t('library.loadMore')}
        </button>
      )}
      {/* Present before it speaks, so that screen readers hear it. */}
      <div className="sr-only" role="status">
        {loadedMore}
      </div>
    </div>
  );
});
