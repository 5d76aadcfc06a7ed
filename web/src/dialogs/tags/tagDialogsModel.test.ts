import { describe, expect, it } from 'vitest';
import { colorPalette, KorvaneError, tagIconNames, type AssignTagsInput, type Tag, type TagIconName, type VirtualFolder } from '../../bridge';
import { translatorFor } from '../../i18n';
import {
  choiceKeyMove,
  canChangeTags,
  DEFAULT_FOLDER_COLOR,
  DEFAULT_TAG_COLOR,
  findParentFolder,
  folderDialogHeading,
  folderFormStart,
  folderSubmission,
  iconLabel,
  isDuplicateFolderName,
  isDuplicateTagName,
  isSwatchChosen,
  swatchLabel,
  liveTicked,
  nameComparisonKey,
  runTagChange,
  tagDialogHeading,
  tagFormStart,
  tagIconChoices,
  tagSubmission,
  toggleTicked,
  type FolderForm,
  type TagChangeClient,
  type TagForm,
} from './tagDialogsModel';
import { folder, tag } from './tagFixtures.testing';

const fr = translatorFor('fr');

describe('icon and swatch labels', () => {
  const en = translatorFor('en');
  it.each<[TagIconName, string, string]>([
    ['tag', 'Étiquette', 'Tag'],
    ['briefcase', 'Mallette', 'Briefcase'],
    ['graduationCap', 'Toque de diplômé', 'Graduation cap'],
    ['chartNoAxesColumnIncreasing', 'Graphique en hausse', 'Rising chart'],
  ])('%s reads as %s and %s', (key, french, english) => {
    expect([iconLabel(fr, key), iconLabel(en, key)]).toEqual([french, english]);
  });

  it('every icon and every swatch has a name of its own in each language, never its code', () => {
    for (const t of [fr, en]) {
      const icons = tagIconChoices.map((key) => iconLabel(t, key));
      expect(new Set(icons).size).toBe(55);
      for (const [index, key] of tagIconChoices.entries()) expect(icons[index]).not.toMatch(new RegExp(`^icon\\.|^${key}$`));
      const swatches = colorPalette.map((swatch) => swatchLabel(t, swatch));
      expect(new Set(swatches).size).toBe(14);
      for (const name of swatches) expect(name).not.toMatch(/^#|^color\./);
    }
    expect([swatchLabel(fr, '#6B7280'), swatchLabel(en, '#b91c1c'), swatchLabel(fr, '#123456')]).toEqual(['Gris', 'Red', '#123456']);
  });

  it('the picker offers every icon key once, tag first', () => {
    expect(tagIconChoices).toHaveLength(55);
    expect(new Set(tagIconChoices).size).toBe(55);
    expect(tagIconChoices[0]).toBe('tag');
    expect(tagIconChoices).toEqual(tagIconNames);
  });
});

describe('name comparison', () => {
  it.each([
    ['  Travail ', 'travail'],
    ['TRAVAIL', 'travail'],
    ['\tÉté\n', 'été'],
    ['   ', ''],
  ])('%j compares as %j', (name, key) => {
    expect(nameComparisonKey(name)).toBe(key);
  });

  const tags = [tag(1, 'Travail'), tag(2, 'Perso')];
  it.each<[string, string, number | null, boolean]>([
    ['another tag with the same name in other case', 'travail', null, true],
    ['the same name with spaces around', '  TRAVAIL  ', null, true],
    ['the edited tag saved unchanged', 'Travail', 1, false],
    ['the edited tag renamed to its upper case', 'TRAVAIL', 1, false],
    ['renaming a tag to the name of another', 'perso', 1, true],
    ['a new name', 'Factures', null, false],
  ])('tag duplicate: %s', (_case, name, editedId, duplicate) => {
    expect(isDuplicateTagName(name, tags, editedId)).toBe(duplicate);
  });

  const folders = [folder(1, 'Clients', null), folder(2, 'Devis', 1), folder(3, 'Archives', null), folder(4, 'Devis', 3)];
  it.each<[string, string, number | null, number | null, boolean]>([
    ['a sibling at the top level', 'clients', null, null, true],
    ['a name used under another parent only', 'Clients', 3, null, false],
    ['the same name under the same parent', ' DEVIS ', 1, null, true],
    ['a top-level name typed under a parent', 'Archives', 1, null, false],
    ['the edited folder itself', 'devis', 1, 2, false],
    ['an edited folder taking a sibling name', 'Archives', null, 1, true],
  ])('folder duplicate: %s', (_case, name, parentId, editedId, duplicate) => {
    expect(isDuplicateFolderName(name, folders, parentId, editedId)).toBe(duplicate);
  });
});

describe('swatches', () => {
  it.each([
    ['#6b7280', '#6b7280', true],
    ['#6b7280', '#6B7280', true],
    ['#6b7280', '#64748b', false],
    ['#6b7280', '#123456', false],
  ])('swatch %s with colour %s chosen: %s', (swatch, color, chosen) => {
    expect(isSwatchChosen(swatch, color)).toBe(chosen);
  });
});

describe('tag dialog', () => {
  it.each<[string, Tag | null, TagForm]>([
    ['a new tag', null, { name: '', color: DEFAULT_TAG_COLOR, icon: 'tag' }],
    ['an edited tag', tag(4, 'Travail', { color: '#B45309', icon: 'star' }), { name: 'Travail', color: '#B45309', icon: 'star' }],
    ['a tag off the palette without icon', tag(5, 'Perso', { color: '#123456', icon: null }), { name: 'Perso', color: '#123456', icon: null }],
  ])('starts from %s', (_case, edited, form) => {
    expect(tagFormStart(edited)).toEqual(form);
  });

  it('a new tag starts with the first palette colour', () => {
    expect(DEFAULT_TAG_COLOR).toBe('#6b7280');
  });

  const tags = [tag(1, 'Travail', { itemCount: 3 }), tag(2, 'Perso', { icon: null })];
  const form = (name: string, icon: TagIconName | null = 'book', color = '#0f766e'): TagForm => ({ name, color, icon });
  it.each<[string, TagForm, Tag | null, ReturnType<typeof tagSubmission>]>([
    ['spaces only', form('   '), null, { kind: 'refused', errorKey: 'tag.nameRequired' }],
    ['empty when editing', form(''), tags[0]!, { kind: 'refused', errorKey: 'tag.nameRequired' }],
    ['a duplicate in other case', form('travail'), null, { kind: 'refused', errorKey: 'tag.duplicateName' }],
    ['a new name, trimmed', form('  Factures '), null, { kind: 'save', record: { name: 'Factures', color: '#0f766e', icon: 'book' } }],
    [
      'the edited tag in upper case',
      form('TRAVAIL'),
      tags[0]!,
      { kind: 'save', record: { tagId: 1, name: 'TRAVAIL', color: '#0f766e', icon: 'book' } },
    ],
    [
      'an edited tag without icon keeps none',
      form('Perso', null),
      tags[1]!,
      { kind: 'save', record: { tagId: 2, name: 'Perso', color: '#0f766e', icon: null } },
    ],
  ])('submitting %s', (_case, typed, edited, outcome) => {
    expect(tagSubmission(typed, edited, tags)).toEqual(outcome);
  });

  it.each<[string, Tag | null, string, string]>([
    ['create', null, 'Créer un tag', 'Choisis un nom, une couleur discrète et une icône.'],
    ['edit', tag(1, 'Travail', { itemCount: 3 }), 'Renommer le tag', '3 association(s)'],
  ])('heading when %s', (_case, edited, title, description) => {
    expect(tagDialogHeading(edited, fr)).toEqual({ title, description });
  });
});

describe('folder dialog', () => {
  it.each<[string, VirtualFolder | null, FolderForm]>([
    ['a new folder', null, { name: '', color: DEFAULT_FOLDER_COLOR, pinned: false }],
    [
      'an edited folder with an upper-case colour',
      folder(3, 'Clients', null, { color: '#B45309', isPinned: true }),
      { name: 'Clients', color: '#b45309', pinned: true },
    ],
  ])('starts from %s', (_case, edited, form) => {
    expect(folderFormStart(edited)).toEqual(form);
  });

  it('a new folder starts with the second palette colour', () => {
    expect(DEFAULT_FOLDER_COLOR).toBe('#64748b');
  });

  const folders = [folder(1, 'Clients', null), folder(2, 'Devis', 1), folder(3, 'Archives', null)];
  const form = (name: string): FolderForm => ({ name, color: '#a21caf', pinned: true });
  it.each<[string, FolderForm, VirtualFolder | null, number | null, ReturnType<typeof folderSubmission>]>([
    ['spaces only', form('  '), null, null, { kind: 'refused', errorKey: 'folder.nameRequired' }],
    ['a sibling name', form('devis'), null, 1, { kind: 'refused', errorKey: 'folder.duplicateName' }],
    [
      'a name used under another parent',
      form(' Devis '),
      null,
      3,
      { kind: 'save', record: { name: 'Devis', parentId: 3, color: '#a21caf', isPinned: true } },
    ],
    [
      'a top-level folder',
      form('Photos'),
      null,
      null,
      { kind: 'save', record: { name: 'Photos', parentId: null, color: '#a21caf', isPinned: true } },
    ],
    [
      'the edited folder renamed',
      form('Clients 2024'),
      folders[0]!,
      null,
      { kind: 'save', record: { folderId: 1, name: 'Clients 2024', color: '#a21caf', isPinned: true } },
    ],
    ['an edited folder taking a sibling name', form('archives'), folders[0]!, null, { kind: 'refused', errorKey: 'folder.duplicateName' }],
  ])('submitting %s', (_case, typed, edited, parentId, outcome) => {
    expect(folderSubmission(typed, edited, parentId, folders)).toEqual(outcome);
  });

  it.each<[string, number | null, VirtualFolder | null]>([
    ['top level', null, null],
    ['a listed parent', 1, folders[0]!],
    ['a parent no longer listed', 9, null],
  ])('parent for %s', (_case, parentId, parent) => {
    expect(findParentFolder(folders, parentId)).toBe(parent);
  });

  it.each<[string, VirtualFolder | null, VirtualFolder | null, string, string]>([
    ['editing', folders[1]!, folders[0]!, 'Renommer le dossier', 'Ce dossier organise uniquement la bibliothèque Korvane.'],
    ['creating under a parent', null, folders[0]!, 'Créer un dossier', 'Créer un sous-dossier dans « \u2068Clients\u2069 ».'],
    [
      'creating at the top level',
      null,
      null,
      'Créer un dossier',
      'Crée un classement virtuel. Aucun emplacement sur le disque ne sera modifié.',
    ],
  ])('heading when %s', (_case, edited, parent, title, description) => {
    expect(folderDialogHeading(edited, parent, fr)).toEqual({ title, description });
  });
});

describe('tag change on the selection', () => {
  it.each<[string, number[], number, number[]]>([
    ['ticking adds last', [3, 1], 2, [3, 1, 2]],
    ['unticking removes', [3, 1, 2], 1, [3, 2]],
    ['unticking the last empties', [4], 4, []],
  ])('%s', (_case, ticked, id, next) => {
    expect(toggleTicked(ticked, id)).toEqual(next);
  });

  it('drops ticks of tags no longer listed, keeping the order ticked', () => {
    expect(liveTicked([5, 2, 9, 1], [tag(1, 'a'), tag(2, 'b'), tag(5, 'c')])).toEqual([5, 2, 1]);
  });

  it.each<[string, boolean, number[], number[], boolean]>([
    ['nothing ticked', false, [1], [], false],
    ['no items', false, [], [1], false],
    ['busy', true, [1], [1], false],
    ['ticks and items', false, [1, 2], [7], true],
  ])('buttons with %s enabled: %s', (_case, busy, itemIds, ticked, enabled) => {
    expect(canChangeTags(busy, itemIds, ticked)).toBe(enabled);
  });

  function recordingClient(fail?: unknown) {
    const calls: [string, AssignTagsInput][] = [];
    const answer = async (name: string, input: AssignTagsInput) => {
      calls.push([name, input]);
      if (fail !== undefined) throw fail;
      return { requestedItems: input.itemIds.length, changedAssociations: 1, unchangedAssociations: 0 };
    };
    const client: TagChangeClient = {
      assignTags: (input) => answer('assign_tags', input),
      removeTags: (input) => answer('remove_tags', input),
    };
    return { calls, client };
  }

  it.each([
    ['assign', 'assign_tags'],
    ['remove', 'remove_tags'],
  ] as const)('%s sends the items and the tags in the order ticked', async (mode, command) => {
    const { calls, client } = recordingClient();
    await expect(runTagChange(client, mode, [8, 3], [5, 2])).resolves.toEqual({ kind: 'done' });
    expect(calls).toEqual([[command, { itemIds: [8, 3], tagIds: [5, 2] }]]);
  });

  it.each<[string, number[], number[]]>([
    ['no items', [], [1]],
    ['no tags', [1], []],
  ])('with %s nothing is sent', async (_case, itemIds, tagIds) => {
    const { calls, client } = recordingClient();
    await expect(runTagChange(client, 'assign', itemIds, tagIds)).resolves.toEqual({ kind: 'skipped' });
    expect(calls).toEqual([]);
  });

  it('a refusal comes back as the normalised record', async () => {
    const details = {
      code: 'notFound' as const,
      message: 'Le tag demandé est introuvable.',
      recoverable: true,
      internalCause: null,
      context: { entity: 'tag', id: 5 },
    };
    const { client } = recordingClient(new KorvaneError(details));
    await expect(runTagChange(client, 'remove', [1], [5])).resolves.toEqual({ kind: 'failed', error: details });
  });
});

describe('choiceKeyMove', () => {
  it.each<[string, number, number | null]>([
    ['ArrowRight', 3, 4],
    ['ArrowDown', 13, 0],
    ['ArrowLeft', 0, 13],
    ['ArrowUp', 5, 4],
    ['Home', 9, 0],
    ['End', 2, 13],
    ['Tab', 2, null],
    [' ', 2, null],
  ])('%s from %i of 14 goes to %s', (key, from, to) => {
    expect(choiceKeyMove(key, from, 14)).toBe(to);
  });
});
