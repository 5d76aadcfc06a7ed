import { describe, expect, it } from 'vitest';
import type { ItemKind, ItemStatus } from '../bridge';
import { kindIcon, itemStatusBadge, type KindCategory } from './itemKind';

describe('kindIcon', () => {
  const cases: Array<[string, ItemKind, string | null, KindCategory]> = [
    ['pdf is the red page, not a document', 'file', 'pdf', 'pdf'],
    ['the extension is compared lower-cased', 'file', 'PDF', 'pdf'],
    ['a folder named like a picture is a folder', 'folder', 'png', 'folder'],
    ['a folder without extension', 'folder', null, 'folder'],
    ['no extension is a plain page', 'file', null, 'other'],
    ['an empty extension is a plain page', 'file', '', 'other'],
    ['unknown extension', 'file', 'exe', 'other'],
    ['image', 'file', 'JPG', 'image'],
    ['heic is an image', 'file', 'heic', 'image'],
    ['audio', 'file', 'flac', 'audio'],
    ['video', 'file', 'mkv', 'video'],
    ['archive', 'file', '7z', 'archive'],
    ['spreadsheet', 'file', 'xlsx', 'spreadsheet'],
    ['presentation', 'file', 'pptx', 'presentation'],
    ['code', 'file', 'tsx', 'code'],
    ['single-letter code extension', 'file', 'c', 'code'],
    ['text document', 'file', 'md', 'document'],
    ['word document', 'file', 'docx', 'document'],
  ];

  it.each(cases)('%s', (_, itemKind, extension, category) => {
    expect(kindIcon({ itemKind, extension }).category).toBe(category);
  });

  it('gives the colours and fill of the table', () => {
    const folder = kindIcon({ itemKind: 'folder', extension: null });
    expect([folder.color, folder.filled]).toEqual(['oklch(76.9% .188 70.08)', true]);
    const pdf = kindIcon({ itemKind: 'file', extension: 'pdf' });
    const doc = kindIcon({ itemKind: 'file', extension: 'txt' });
    expect([pdf.color, pdf.filled]).toEqual(['oklch(63.7% .237 25.331)', false]);
    expect(doc.color).toBe('oklch(62.3% .214 259.815)');
    expect(pdf.icon).toBe(doc.icon);
    expect(kindIcon({ itemKind: 'file', extension: 'bin' }).color).toBe('var(--app-fg-muted)');
  });
});

describe('itemStatusBadge', () => {
  const cases: Array<[ItemStatus, string | null]> = [
    ['available', null],
    ['missing', 'item.status.missing'],
    ['volumeOffline', 'item.status.volumeOffline'],
    ['permissionDenied', 'item.status.permissionDenied'],
  ];

  it.each(cases)('%s', (status, key) => {
    expect(itemStatusBadge({ status })?.labelKey ?? null).toBe(key);
  });

  it('gives each unavailable status its own icon', () => {
    const icons = (['missing', 'volumeOffline', 'permissionDenied'] as const).map((status) => itemStatusBadge({ status })?.icon);
    expect(new Set(icons).size).toBe(3);
  });
});
