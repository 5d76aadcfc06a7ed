// Decisions of the tag and folder dialogs, kept out of the components so that
// they can be checked without a page.
import {
  colorPalette,
  normalizeError,
  tagIconNames,
  type AssignTagsInput,
  type CreateTagInput,
  type CreateVirtualFolderInput,
  type NormalizedError,
  type Tag,
  type TagAssignmentResult,
  type TagIconName,
  type UpdateTagInput,
  type UpdateVirtualFolderInput,
  type VirtualFolder,
} from '../../bridge';
import { isolatedText } from '../../components';
import type { Translate } from '../../i18n';

/** A new tag starts grey, a new folder slate: the first two swatches. */
export const DEFAULT_TAG_COLOR: string = colorPalette[0] ?? '#6b7280';
export const DEFAULT_FOLDER_COLOR: string = colorPalette[1] ?? '#64748b';
export const DEFAULT_TAG_ICON: TagIconName = 'tag';

/** The web view counts UTF-16 code units; the back end checks visible characters again. */
export const NAME_MAX_LENGTH = 64;

export const TAG_DIALOG_WIDTH = 520;
export const FOLDER_DIALOG_WIDTH = 520;
export const EDIT_TAGS_DIALOG_WIDTH = 500;

export const TAG_FORM_ID = 'tag-form';
export const TAG_NAME_ERROR_ID = 'tag-name-error';
export const FOLDER_FORM_ID = 'virtual-folder-form';
export const FOLDER_NAME_ERROR_ID = 'virtual-folder-name-error';

/** Every tag icon, in the order the picker shows them. */
export const tagIconChoices: readonly TagIconName[] = tagIconNames;

/** Two names clash when they are equal once trimmed and lower-cased. */
export function nameComparisonKey(name: string): string {
  return name.trim().toLocaleLowerCase();
}

/** The label and tooltip of an icon button: the icon named in the interface's language. */
export function iconLabel(t: Translate, key: TagIconName): string {
  return t(`icon.${key}`);
}

// The palette's colours by name, in the palette's order.
const swatchNames = [
  'gray', 'slate', 'stone', 'amber', 'yellow', 'lime', 'emerald',
  'teal', 'sky', 'blue', 'violet', 'fuchsia', 'pink', 'red',
] as const;

/** The label and tooltip of a swatch: its colour named in the interface's language, the code for any other colour. */
export function swatchLabel(t: Translate, swatch: string): string {
  const index = colorPalette.findIndex((color) => isSwatchChosen(color, swatch));
  const name = swatchNames[index];
  return name === undefined ? swatch : t(`color.${name}`);
}

/**
 * Whether another tag already carries the name. The edited tag itself does not
 * count, so saving it unchanged or changing only its case passes.
 */
export function isDuplicateTagName(name: string, tags: readonly Tag[], editedId: number | null): boolean {
  const key = nameComparisonKey(name);
  return tags.some((tag) => tag.id !== editedId && nameComparisonKey(tag.name) === key);
}

/** Folder names are unique among siblings only; the same name elsewhere in the tree is fine. */
export function isDuplicateFolderName(
  name: string,
  folders: readonly VirtualFolder[],
  parentId: number | null,
  editedId: number | null,
): boolean {
  const key = nameComparisonKey(name);
  return folders.some(
    (folder) => folder.id !== editedId && folder.parentId === parentId && nameComparisonKey(folder.name) === key,
  );
}

/** The swatch of a colour is marked whatever the case the colour was stored in. */
export function isSwatchChosen(swatch: string, color: string): boolean {
  return swatch.toLowerCase() === color.toLowerCase();
}

// ---- Tag dialog ----

export interface TagForm {
  name: string;
  color: string;
  /** Null only for an edited tag that has no icon, which then keeps none. */
  icon: TagIconName | null;
}

export type TagSaveRecord = CreateTagInput | UpdateTagInput;

/** The fields on opening: the tag's own values, or a blank grey tag. */
export function tagFormStart(tag: Tag | null): TagForm {
  if (tag === null) return { name: '', color: DEFAULT_TAG_COLOR, icon: DEFAULT_TAG_ICON };
  return { name: tag.name, color: tag.color, icon: tag.icon };
}

export type TagSubmission =
  | { kind: 'refused'; errorKey: 'tag.nameRequired' | 'tag.duplicateName' }
  | { kind: 'save'; record: TagSaveRecord };

/** What a submission does: refuse with a message, or send the trimmed record. */
export function tagSubmission(form: TagForm, tag: Tag | null, tags: readonly Tag[]): TagSubmission {
  const name = form.name.trim();
  if (name === '') return { kind: 'refused', errorKey: 'tag.nameRequired' };
  if (isDuplicateTagName(name, tags, tag?.id ?? null)) return { kind: 'refused', errorKey: 'tag.duplicateName' };
  if (tag === null) {
    return { kind: 'save', record: { name, color: form.color, icon: form.icon ?? DEFAULT_TAG_ICON } };
  }
  return { kind: 'save', record: { tagId: tag.id, name, color: form.color, icon: form.icon } };
}

export interface DialogHeading {
  title: string;
  description: string;
}

export function tagDialogHeading(tag: Tag | null, t: Translate): DialogHeading {
  if (tag === null) return { title: t('tag.create'), description: t('tag.createDescription') };
  return { title: t('tag.rename'), description: t('tag.associationCount', { count: tag.itemCount }) };
}

// ---- Folder dialog ----

export interface FolderForm {
  name: string;
  color: string;
  pinned: boolean;
}

export type FolderSaveRecord = CreateVirtualFolderInput | UpdateVirtualFolderInput;

/** The fields on opening; a stored colour is shown and saved in lower case. */
export function folderFormStart(folder: VirtualFolder | null): FolderForm {
  if (folder === null) return { name: '', color: DEFAULT_FOLDER_COLOR, pinned: false };
  return { name: folder.name, color: folder.color.toLowerCase(), pinned: folder.isPinned };
}

export type FolderSubmission =
  | { kind: 'refused'; errorKey: 'folder.nameRequired' | 'folder.duplicateName' }
  | { kind: 'save'; record: FolderSaveRecord };

export function folderSubmission(
  form: FolderForm,
  folder: VirtualFolder | null,
  parentId: number | null,
  folders: readonly VirtualFolder[],
): FolderSubmission {
  const name = form.name.trim();
  if (name === '') return { kind: 'refused', errorKey: 'folder.nameRequired' };
  if (isDuplicateFolderName(name, folders, parentId, folder?.id ?? null)) {
    return { kind: 'refused', errorKey: 'folder.duplicateName' };
  }
  if (folder === null) return { kind: 'save', record: { name, parentId, color: form.color, isPinned: form.pinned } };
  return { kind: 'save', record: { folderId: folder.id, name, color: form.color, isPinned: form.pinned } };
}

/** The listed folder the new one goes into; it only names the place in the description. */
export function findParentFolder(folders: readonly VirtualFolder[], parentId: number | null): VirtualFolder | null {
  if (parentId === null) return null;
  return folders.find((folder) => folder.id === parentId) ?? null;
}

export function folderDialogHeading(folder: VirtualFolder | null, parent: VirtualFolder | null, t: Translate): DialogHeading {
  if (folder !== null) return { title: t('folder.rename'), description: t('folder.editDescription') };
  const description =
    parent === null ? t('folder.createDescription') : t('folder.createChildDescription', { name: isolatedText(parent.name) });
  return { title: t('folder.create'), description };
}

// ---- Tag change on the selection ----

export type TagChangeMode = 'assign' | 'remove';

/** Ticking adds the id last; unticking removes it. The order ticked is the order sent. */
export function toggleTicked(ticked: readonly number[], tagId: number): number[] {
  return ticked.includes(tagId) ? ticked.filter((id) => id !== tagId) : [...ticked, tagId];
}

/**
 * The ticked ids of tags still listed: a tag deleted while the dialog was open
 * is dropped rather than sent to a back end that would refuse the whole change.
 */
export function liveTicked(ticked: readonly number[], tags: readonly Tag[]): number[] {
  return ticked.filter((id) => tags.some((tag) => tag.id === id));
}

export function canChangeTags(busy: boolean, itemIds: readonly number[], ticked: readonly number[]): boolean {
  return !busy && itemIds.length > 0 && ticked.length > 0;
}

/** The two commands the dialog runs, as the bridge's client offers them. */
export interface TagChangeClient {
  assignTags(input: AssignTagsInput): Promise<TagAssignmentResult>;
  removeTags(input: AssignTagsInput): Promise<TagAssignmentResult>;
}

export type TagChangeOutcome = { kind: 'skipped' } | { kind: 'done' } | { kind: 'failed'; error: NormalizedError };

/** Adds or removes the ticked tags on the items; a failure comes back as the normalised record. */
export async function runTagChange(
  client: TagChangeClient,
  mode: TagChangeMode,
  itemIds: readonly number[],
  tagIds: readonly number[],
): Promise<TagChangeOutcome> {
  if (itemIds.length === 0 || tagIds.length === 0) return { kind: 'skipped' };
  const input: AssignTagsInput = { itemIds: [...itemIds], tagIds: [...tagIds] };
  try {
    await (mode === 'assign' ? client.assignTags(input) : client.removeTags(input));
    return { kind: 'done' };
  } catch (failure) {
    return { kind: 'failed', error: normalizeError(failure) };
  }
}

/**
 * Where an arrow, Home or End key moves in a group of `count` choices, as in
 * a group of radio buttons: the arrows go round, and the choice follows.
 * Null for any other key.
 */
export function choiceKeyMove(key: string, index: number, count: number): number | null {
  if (count <= 0) return null;
  switch (key) {
    case 'ArrowRight':
    case 'ArrowDown':
      return (index + 1) % count;
    case 'ArrowLeft':
    case 'ArrowUp':
      return (index - 1 + count) % count;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}
