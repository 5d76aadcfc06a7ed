import { Copy, Ellipsis, ExternalLink, FolderOpen, GripVertical, Star, Tag, type LucideIcon } from 'lucide-react';
import { kindIcons, type KindCategory } from './itemKind';

// A page of rows is created at once, each with half a dozen icons. Drawn by
// lucide in every row, an icon is up to six shapes with their attributes;
// drawn once in the list's sprite, a row's icon is an <svg> and a <use>.
const actionIcons = {
  grip: GripVertical,
  editTags: Tag,
  copyPath: Copy,
  reveal: FolderOpen,
  favorite: Star,
  more: Ellipsis,
  open: ExternalLink,
} as const satisfies Record<string, LucideIcon>;

export type RowIconName = keyof typeof actionIcons | `kind-${KindCategory}`;

const spriteId = (name: RowIconName) => `item-row-icon-${name}`;

/** The drawings the rows' icons point at; the list holds it once, before its rows. */
export function RowIconSprite() {
  return (
    <svg className="item-row-icon-sprite" aria-hidden="true" focusable="false">
      <defs>
        {Object.entries(actionIcons).map(([name, Icon]) => (
          <Icon key={name} id={spriteId(name as keyof typeof actionIcons)} />
        ))}
        {kindIcons.map((kind) => (
          <kind.icon
            key={kind.category}
            id={spriteId(`kind-${kind.category}`)}
            color={kind.color}
            fill={kind.filled ? kind.color : 'none'}
            fillOpacity={kind.filled ? 0.18 : undefined}
          />
        ))}
      </defs>
    </svg>
  );
}

/** One of the sprite's drawings at `size` pixels, coloured by the text around it. */
export function RowIcon({ name, size }: { name: RowIconName; size: number }) {
  return (
    <svg className={`item-row-icon item-row-icon--${name}`} width={size} height={size} viewBox="0 0 24 24" aria-hidden="true">
      <use href={`#${spriteId(name)}`} />
    </svg>
  );
}
