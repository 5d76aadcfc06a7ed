import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import type { Tag } from '../../bridge';
import { EditTagsDialog } from './EditTagsDialog';
import { FolderDialog, type FolderDialogProps } from './FolderDialog';
import { TagDialog, type TagDialogProps } from './TagDialog';
import { folder, tag } from './tagFixtures.testing';

const ignore = () => {};
const resolved = async () => {};

function renderTagDialog(props: Partial<TagDialogProps>): string {
  return renderToStaticMarkup(
    createElement(TagDialog, { open: true, tag: null, tags: [], onSave: resolved, onRequestDelete: ignore, onClose: ignore, ...props }),
  );
}

function renderFolderDialog(props: Partial<FolderDialogProps>): string {
  return renderToStaticMarkup(
    createElement(FolderDialog, {
      open: true,
      folder: null,
      parentId: null,
      folders: [],
      busy: false,
      onSave: resolved,
      onCreateChild: ignore,
      onRequestDelete: ignore,
      onClose: ignore,
      ...props,
    }),
  );
}

/** The names of the chosen radio buttons, in document order. */
function pressedLabels(html: string): string[] {
  return [...html.matchAll(/<button[^>]*role="radio"[^>]*title="([^"]*)"[^>]*aria-checked="true"/g)].map((match) => match[1] ?? '');
}

function count(html: string, pattern: RegExp): number {
  return [...html.matchAll(pattern)].length;
}

/** The footer's buttons as [text or label, disabled]. */
function footerButtons(html: string): [string, boolean][] {
  const footer = html.slice(html.indexOf('class="modal-footer"'));
  return [...footer.matchAll(/<button([^>]*)>(.*?)<\/button>/g)].map((match) => {
    const attributes = match[1] ?? '';
    const label = /aria-label="([^"]*)"/.exec(attributes)?.[1] ?? (match[2] ?? '').replace(/<[^>]*>/g, '');
    return [label, /\sdisabled=""/.test(attributes)];
  });
}

describe('closed dialogs draw nothing', () => {
  it.each([
    ['tag', () => renderTagDialog({ open: false })],
    ['folder', () => renderFolderDialog({ open: false })],
    [
      'tag change',
      () => renderToStaticMarkup(createElement(EditTagsDialog, { open: false, itemIds: [1], tags: [], onComplete: ignore, onClose: ignore })),
    ],
  ])('%s dialog', (_case, render) => {
    expect(render()).toBe('');
  });
});

describe('tag dialog markup', () => {
  it('a new tag offers every swatch and icon with the defaults pressed, and no deletion', () => {
    const html = renderTagDialog({});
    expect(html).toContain('Créer un tag');
    expect(html).toContain('Choisis un nom, une couleur discrète et une icône.');
    expect(count(html, /class="tags-dialog-swatch[ "]/g)).toBe(14);
    expect(count(html, /class="tags-dialog-icon[ "]/g)).toBe(55);
    expect(pressedLabels(html)).toEqual(['Gris', 'Étiquette']);
    expect(html).toContain('maxLength="64"');
    expect(html).toMatch(/<form[^>]*id="tag-form"/);
    expect(footerButtons(html)).toEqual([
      ['Annuler', false],
      ['Enregistrer', false],
    ]);
    expect(html).toMatch(/<button type="submit" form="tag-form"/);
  });

  it.each<[string, Tag, string[]]>([
    ['a palette colour', tag(1, 'Travail', { color: '#b45309', icon: 'fileText' }), ['Ambre', 'Document']],
    ['an upper-case palette colour', tag(1, 'Travail', { color: '#B45309', icon: 'building2' }), ['Ambre', 'Immeuble de bureaux']],
    ['a colour off the palette and no icon', tag(1, 'Travail', { color: '#123456', icon: null }), []],
  ])('an edited tag with %s marks its own choices', (_case, edited, pressed) => {
    expect(pressedLabels(renderTagDialog({ tag: edited, tags: [edited] }))).toEqual(pressed);
  });

  it('an edited tag shows its count, its name and the deletion first in the footer', () => {
    const edited = tag(7, 'Travail', { itemCount: 3 });
    const html = renderTagDialog({ tag: edited, tags: [edited] });
    expect(html).toContain('Renommer le tag');
    expect(html).toContain('3 association(s)');
    expect(html).toContain('value="Travail"');
    expect(footerButtons(html).map(([label]) => label)).toEqual(['Supprimer le tag', 'Annuler', 'Enregistrer']);
  });
});

describe('folder dialog markup', () => {
  const parent = folder(1, 'Clients', null);

  it.each<[string, Partial<FolderDialogProps>, string]>([
    ['at the top level', {}, 'Crée un classement virtuel. Aucun emplacement sur le disque ne sera modifié.'],
    ['under a listed parent', { parentId: 1, folders: [parent] }, 'Créer un sous-dossier dans « \u2068Clients\u2069 ».'],
    ['under a parent no longer listed', { parentId: 9, folders: [parent] }, 'Crée un classement virtuel.'],
  ])('creating %s explains where the folder goes', (_case, props, description) => {
    const html = renderFolderDialog(props);
    expect(html).toContain('Créer un dossier');
    expect(html).toContain(description);
    expect(pressedLabels(html)).toEqual(['Ardoise']);
    expect(footerButtons(html).map(([label]) => label)).toEqual(['Annuler', 'Enregistrer']);
  });

  it('an edited folder shows its lower-cased colour, its pin and its own actions', () => {
    const edited = folder(2, 'Devis', 1, { color: '#0F766E', isPinned: true });
    const html = renderFolderDialog({ folder: edited, parentId: 1, folders: [parent, edited] });
    expect(html).toContain('Renommer le dossier');
    expect(pressedLabels(html)).toEqual(['Sarcelle']);
    expect(html).toMatch(/<input[^>]*type="checkbox"[^>]*checked=""/);
    expect(html).toMatch(/<form[^>]*id="virtual-folder-form"/);
    expect(footerButtons(html)).toEqual([
      ['Nouveau sous-dossier', false],
      ['Supprimer le dossier', false],
      ['Annuler', false],
      ['Enregistrer', false],
    ]);
  });

  it('while the caller is busy every footer button waits', () => {
    const edited = folder(2, 'Devis', null);
    const html = renderFolderDialog({ folder: edited, folders: [edited], busy: true });
    expect(footerButtons(html).map(([, disabled]) => disabled)).toEqual([true, true, true, true]);
  });
});

describe('tag change dialog markup', () => {
  const render = (tags: Tag[], itemIds: number[] = [4, 2]) =>
    renderToStaticMarkup(createElement(EditTagsDialog, { open: true, itemIds, tags, onComplete: ignore, onClose: ignore }));

  it('without tags it says so and offers no enabled button', () => {
    const html = render([]);
    expect(html).toContain('Aucun tag n’est encore disponible.');
    expect(footerButtons(html)).toEqual([
      ['Retirer des tags', true],
      ['Ajouter des tags', true],
    ]);
  });

  it('lists the tags in their order, none ticked, buttons waiting for a tick', () => {
    const html = render([tag(3, 'Travail'), tag(1, 'Perso', { icon: null })]);
    expect(html).toContain('Modifier les tags');
    expect(html).toContain('2 élément(s) sélectionné(s).');
    expect([...html.matchAll(/class="isolated-name tags-dialog-tag-name">([^<]*)</g)].map((match) => match[1])).toEqual(['Travail', 'Perso']);
    expect(html).not.toMatch(/checked=""/);
    expect(footerButtons(html).map(([, disabled]) => disabled)).toEqual([true, true]);
  });
});
