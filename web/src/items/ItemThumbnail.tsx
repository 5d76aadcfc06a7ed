import type { ItemVisualInfo, LibraryItem } from '../bridge';
import { kindIcon } from './itemKind';
import { RowIcon } from './RowIcons';
import './items.css';

export interface ItemThumbnailProps {
  item: Pick<LibraryItem, 'itemKind' | 'extension'>;
  visual: ItemVisualInfo | null | undefined;
}

/** The back end's picture when there is one, else the icon of the item's kind (from the list's sprite). */
export function ItemThumbnail({ item, visual }: ItemThumbnailProps) {
  if (visual) {
    return (
      <span className={`item-thumbnail item-thumbnail--visual item-thumbnail--${visual.kind}`} aria-hidden="true">
        <img src={visual.dataUrl} alt="" draggable={false} />
      </span>
    );
  }
  const { category } = kindIcon(item);
  return (
    <span className={`item-thumbnail item-thumbnail--icon item-thumbnail--${category}`} aria-hidden="true">
      <RowIcon name={`kind-${category}`} size={24} />
    </span>
  );
}
