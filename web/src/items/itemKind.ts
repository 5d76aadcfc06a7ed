import {
  Archive,
  Braces,
  File,
  FileHeadphone,
  FileImage,
  FilePlay,
  FileSpreadsheet,
  FileText,
  Folder,
  HardDrive,
  Lock,
  Presentation,
  TriangleAlert,
  type LucideIcon,
} from 'lucide-react';
import type { LibraryItem } from '../bridge';
import type { TranslationKey } from '../i18n';

export type KindCategory =
  | 'folder'
  | 'pdf'
  | 'image'
  | 'audio'
  | 'video'
  | 'archive'
  | 'spreadsheet'
  | 'presentation'
  | 'code'
  | 'document'
  | 'other';

export interface KindIcon {
  category: KindCategory;
  icon: LucideIcon;
  /** A CSS colour, the same in both themes. */
  color: string;
  /** Folders are drawn filled with their own colour at low opacity. */
  filled: boolean;
}

// Picture categories only; the back end's rangement has its own.
// Tested in order: "pdf" is also a document, and the pdf rule comes first.
const extensionRules: ReadonlyArray<{ category: KindCategory; extensions: ReadonlySet<string>; icon: LucideIcon; color: string }> = [
  { category: 'pdf', extensions: new Set(['pdf']), icon: FileText, color: 'oklch(63.7% .237 25.331)' },
  {
    category: 'image',
    extensions: new Set(['avif', 'bmp', 'gif', 'heic', 'jpeg', 'jpg', 'png', 'svg', 'tif', 'tiff', 'webp']),
    icon: FileImage,
    color: 'oklch(60.6% .25 292.717)',
  },
  {
    category: 'audio',
    extensions: new Set(['aac', 'flac', 'm4a', 'mp3', 'ogg', 'wav']),
    icon: FileHeadphone,
    color: 'oklch(66.7% .295 322.15)',
  },
  {
    category: 'video',
    extensions: new Set(['avi', 'm4v', 'mkv', 'mov', 'mp4', 'webm']),
    icon: FilePlay,
    color: 'oklch(68.5% .169 237.323)',
  },
  {
    category: 'archive',
    extensions: new Set(['7z', 'gz', 'rar', 'tar', 'zip']),
    icon: Archive,
    color: 'oklch(66.6% .179 58.318)',
  },
  {
    category: 'spreadsheet',
    extensions: new Set(['csv', 'ods', 'xls', 'xlsx']),
    icon: FileSpreadsheet,
    color: 'oklch(59.6% .145 163.225)',
  },
  {
    category: 'presentation',
    extensions: new Set(['odp', 'ppt', 'pptx']),
    icon: Presentation,
    color: 'oklch(70.5% .213 47.604)',
  },
  {
    category: 'code',
    extensions: new Set([
      'c', 'cpp', 'css', 'go', 'html', 'java', 'js', 'json', 'jsx', 'lua', 'php',
      'py', 'rb', 'rs', 'sh', 'sql', 'ts', 'tsx', 'xml', 'yaml', 'yml',
    ]),
    icon: Braces,
    color: 'oklch(60.9% .126 221.723)',
  },
  {
    category: 'document',
    extensions: new Set(['doc', 'docx', 'log', 'md', 'odt', 'pdf', 'rtf', 'txt']),
    icon: FileText,
    color: 'oklch(62.3% .214 259.815)',
  },
];

const folderIcon: KindIcon = Object.freeze({
  category: 'folder',
  icon: Folder,
  color: 'oklch(76.9% .188 70.08)',
  filled: true,
});

const otherIcon: KindIcon = Object.freeze({ category: 'other', icon: File, color: 'var(--app-fg-muted)', filled: false });

const extensionIcons: ReadonlyArray<{ extensions: ReadonlySet<string>; kind: KindIcon }> = extensionRules.map((rule) => ({
  extensions: rule.extensions,
  kind: Object.freeze({ category: rule.category, icon: rule.icon, color: rule.color, filled: false }),
}));

/** Every kind's icon, each category once. */
export const kindIcons: readonly KindIcon[] = [folderIcon, ...extensionIcons.map((rule) => rule.kind), otherIcon];

/** The icon drawn for an item without a thumbnail. A folder stays a folder whatever its name ends in. */
export function kindIcon(item: Pick<LibraryItem, 'itemKind' | 'extension'>): KindIcon {
  if (item.itemKind === 'folder') return folderIcon;
  const extension = (item.extension ?? '').toLowerCase();
  return extensionIcons.find((rule) => rule.extensions.has(extension))?.kind ?? otherIcon;
}

export interface StatusBadge {
  icon: LucideIcon;
  labelKey: TranslationKey;
}

const statusBadges: Readonly<Record<Exclude<LibraryItem['status'], 'available'>, StatusBadge>> = Object.freeze({
  missing: { icon: TriangleAlert, labelKey: 'item.status.missing' },
  volumeOffline: { icon: HardDrive, labelKey: 'item.status.volumeOffline' },
  permissionDenied: { icon: Lock, labelKey: 'item.status.permissionDenied' },
});

/** The warning shown beside the name; an available item has none. */
export function itemStatusBadge(item: Pick<LibraryItem, 'status'>): StatusBadge | null {
  if (item.status === 'available') return null;
  return Object.hasOwn(statusBadges, item.status) ? statusBadges[item.status] : null;
}

export function isAvailable(item: Pick<LibraryItem, 'status'>): boolean {
  return item.status === 'available';
}
