import { Star } from 'lucide-react';
import { memo, useState, type MouseEventHandler, type SyntheticEvent } from 'react';
import type { ItemVisualInfo, LibraryItem } from '../bridge';
import { IsolatedName, visibleText } from '../components';
import { useI18n } from '../i18n';
import { isAvailable, itemStatusBadge } from './itemKind';
import { useItemGestures } from './itemGestures';
import { ItemThumbnail } from './ItemThumbnail';
import { RowIcon, type RowIconName } from './RowIcons';
import { rowGestures } from './rowGestures';
import { formatSize } from './formatSize';
import { rowDescription, rowLabels, tagChipsOf } from './rowModel';
import './items.css';

export interface ItemRowProps {
  item: LibraryItem;
  selected: boolean;
  /** Read when a gesture needs the whole selection. */
  currentSelection: () => ReadonlySet<number>;
  compact?: boolean;
  visual?: ItemVisualInfo | null;
  openOnDoubleClick: boolean;
  /** The list's one tab stop: this row and its controls are reached by Tab, the others by the arrow keys. */
  active?: boolean;
}

// Controls keep their clicks, double clicks included, from the row: a double
// click on the Open button must not open the item a third time.
const keepFromRow = (event: SyntheticEvent) => event.stopPropagation();

interface ActionButtonProps {
  label: string;
  icon: RowIconName;
  disabled?: boolean;
  /** The button opens the row's menu. */
  opensMenu?: boolean;
  /** A toggle's state; none for a plain action. */
  pressed?: boolean;
  tabIndex: number;
  /** The icon is drawn; until the row is first pointed at or focused its actions are not seen. */
  drawn: boolean;
  onClick: MouseEventHandler<HTMLButtonElement>;
}

/** One icon button of the row's action strip. */
function ActionButton({ label, icon, disabled, opensMenu = false, pressed, tabIndex, drawn, onClick }: ActionButtonProps) {
  return (
    <button
      type="button"
      className={`item-row-action item-row-action--${icon}`}
      aria-label={label}
      title={label}
      tabIndex={tabIndex}
      disabled={disabled}
      aria-pressed={pressed}
      aria-haspopup={opensMenu ? 'menu' : undefined}
      onClick={onClick}
      onDoubleClick={keepFromRow}
    >
      {drawn && <RowIcon name={icon} size={16} />}
    </button>
  );
}

/** Memoised: its gestures come from a stable context, so a row re-renders only when its item, flag or look changes. */
export const ItemRow = memo(function ItemRow({
  item,
  selected,
  currentSelection,
  compact = false,
  visual,
  openOnDoubleClick,
  active = false,
}: ItemRowProps) {
  const { t, language } = useI18n();
  const gestures = useItemGestures();
  const available = isAvailable(item);
  const labels = rowLabels(t, item.name);
  const badge = itemStatusBadge(item);
  const chips = tagChipsOf(item.tags, compact);
  const size = formatSize(item.sizeBytes, language);
  const BadgeIcon = badge?.icon;

  const on = rowGestures({ ...gestures, item, currentSelection, openOnDoubleClick });
  // The action strip is transparent until the pointer or the focus is in the
  // row, so its icons are drawn from then on only: a page of rows is made
  // without them, which WebKit's copies of each drawing made costly.
  const [actionsDrawn, setActionsDrawn] = useState(false);
  const drawActions = actionsDrawn ? undefined : () => setActionsDrawn(true);
  const tabIndex = active ? 0 : -1;
  const descriptionId = `item-row-description-${item.id}`;

  // A grid row, not a listbox option: an option may hold no controls. The
  // cells take no box of their own, so the row lays its parts out as before.
  return (
    <div
      role="row"
      aria-selected={selected}
      aria-label={item.name}
      aria-describedby={descriptionId}
      tabIndex={tabIndex}
      draggable
      className={`item-row${compact ? ' item-row--compact' : ''}${selected ? ' item-row--selected' : ''}`}
      data-item-id={item.id}
      onClick={on.click}
      onKeyDown={on.keyDown}
      onDoubleClick={on.doubleClick}
      onContextMenu={on.contextMenu}
      onDragStart={on.dragStart}
      onDragEnd={on.dragEnd}
      onMouseEnter={drawActions}
      onFocus={drawActions}
    >
      <div role="gridcell" className="item-row-cell">
        <span className="item-row-grip" role="img" aria-label={labels.grip} title={labels.grip}>
          <RowIcon name="grip" size={15} />
        </span>
        {/* For the pointer: the row's own selected state is what is read and what Space changes. */}
        <input
          type="checkbox"
          className="item-row-checkbox"
          checked={selected}
          aria-hidden="true"
          tabIndex={-1}
          aria-label={labels.checkbox}
          onChange={on.checkboxChange}
          onClick={keepFromRow}
          onDoubleClick={keepFromRow}
        />
        <ItemThumbnail item={item} visual={visual} />
        <div className="item-row-text">
          <div className="item-row-line item-row-title">
            <span className="item-row-name" title={visibleText(item.name)}>
              <IsolatedName name={item.name} />
            </span>
            {item.isFavorite && (
              <Star className="item-row-star" size={13} fill="currentColor" role="img" aria-label={t('library.favorites')} aria-hidden={false} />
            )}
            {badge && BadgeIcon && (
              <span className="item-row-badge">
                <BadgeIcon size={13} aria-hidden="true" />
                <span>{t(badge.labelKey)}</span>
              </span>
            )}
          </div>
          {/* The size stays whole; the path gives way to it. */}
          <div className="item-row-line item-row-path-line" title={visibleText(item.displayPath)}>
            <span className="item-row-path">
              <IsolatedName name={item.parentPath} />
            </span>
            {size !== null && <span className="item-row-size">· {size}</span>}
          </div>
          <span id={descriptionId} hidden>
            {rowDescription(t, language, item)}
          </span>
          {item.tags.length > 0 && (
            <div className="item-row-line item-row-tags">
              {chips.shown.map((tag) => (
                <span key={tag.id} className="item-row-tag" title={visibleText(tag.name)}>
                  <span className="item-row-tag-dot" style={{ backgroundColor: tag.color }} aria-hidden="true" />
                  <IsolatedName className="item-row-tag-name" name={tag.name} />
                </span>
              ))}
              {chips.hidden > 0 && <span className="item-row-tag-more">+{chips.hidden}</span>}
            </div>
          )}
        </div>
      </div>
      <div role="gridcell" className="item-row-cell">
        <div className="item-row-actions">
          <ActionButton label={labels.editTags} icon="editTags" tabIndex={tabIndex} drawn={actionsDrawn} onClick={on.action('editTags')} />
          <ActionButton label={labels.copyPath} icon="copyPath" tabIndex={tabIndex} drawn={actionsDrawn} onClick={on.action('copyPath')} />
          <ActionButton label={labels.reveal} icon="reveal" tabIndex={tabIndex} drawn={actionsDrawn} disabled={!available} onClick={on.action('reveal')} />
          {/* A tab stop the eye can follow: a hidden one took the focus out of sight. */}
          <ActionButton
            label={labels.favorite}
            icon="favorite"
            pressed={item.isFavorite}
            tabIndex={tabIndex}
            drawn={actionsDrawn}
            onClick={on.action('favorite')}
          />
          <ActionButton label={labels.more} icon="more" tabIndex={tabIndex} drawn={actionsDrawn} opensMenu onClick={on.more} />
        </div>
        <span className="item-row-divider" aria-hidden="true" />
        <button
          type="button"
          className="item-row-open"
          tabIndex={tabIndex}
          disabled={!available}
          onClick={on.action('open')}
          onDoubleClick={keepFromRow}
        >
          <RowIcon name="open" size={16} />
          <span>{labels.open}</span>
        </button>
      </div>
    </div>
  );
});

// The folder isolated from the size after it: a folder's name can no
// longer carry the size along in its direction.
