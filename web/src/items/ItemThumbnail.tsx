import type { ItemVisualInfo, LibraryItem } from '../bridge';
import { kindIcon } from './itemKind';
import './items.css';

export interface ItemThumbnailProps {
  item: Pick<LibraryItem, 'itemKind' | 'extension'>;
  visual: ItemVisualInfo | null | undefined;
}

/** The back end's picture when there is one, else the icon of the item's kind. */
export function ItemThumbnail({ item, visual }: ItemThumbnailProps) {
  if (visual) {
    return (
      <span className={`item-thumbnail item-thumbnail--visual item-thumbnail--${visual.kind}`} aria-hidden="true">
        <img src={visual.dataUrl} alt="" draggable={false} />
      </span>
    );
  }
  const kind = kindIcon(item);
  const Icon = kind.icon;
  return (
    <span className={`item-thumbnail item-thumbnail--icon item-thumbnail--${kind.category}`} aria-hidden="true">
      <Icon
        size={24}
        color={kind.color}
        fill={kind.filled ? kind.color : 'none'}
        fillOpacity={kind.filled ? 0.18 : undefined}
      />
    </span>
  );
}
