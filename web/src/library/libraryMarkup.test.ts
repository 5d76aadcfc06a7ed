import { createElement, type ReactElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { afterEach, describe, expect, it } from 'vitest';
import type { LibraryScope, QuerySort } from '../bridge';
import { connectSettingsSource, disconnectSettingsSource } from '../i18n';
import { ignoredGestures } from '../items/gestureFixtures.testing';
import { DropOverlay } from './DropOverlay';
import { LibraryGesturesContext } from './libraryGestures';
import { LibraryHeader, type LibraryHeaderProps } from './LibraryHeader';
import { SelectionToolbar, selectionToolbarActions } from './SelectionToolbar';

const withGestures = (element: ReactElement) =>
  renderToStaticMarkup(createElement(LibraryGesturesContext, { value: ignoredGestures }, element));

const toolbar = (selectedCount: number) => withGestures(createElement(SelectionToolbar, { selectedCount }));

const header = (props: Partial<LibraryHeaderProps>) =>
  withGestures(
    createElement(LibraryHeader, {
      scope: { kind: 'all' },
      tags: [],
      folders: [],
      directoryTitle: null,
      breadcrumbs: [],
      totalItems: 0,
      sort: { field: 'name', direction: 'asc' },
      ...props,
    }),
  );

const crumbs = (count: number) => Array.from({ length: count }, (_, index) => ({ key: `k${index}`, label: `Dossier ${index}` }));

const headings = (markup: string) => [...markup.matchAll(/<h1[^>]*>(?:<bdi class="isolated-name[^"]*">)?([^<]*)(?:<\/bdi>)?<\/h1>/g)].map((match) => match[1] ?? '');
const buttonTexts = (markup: string) => [...markup.matchAll(/<button[^>]*>(?:<bdi class="isolated-name[^"]*">)?([^<]*)(?:<\/bdi>)?<\/button>/g)].map((match) => match[1] ?? '');

afterEach(() => disconnectSettingsSource());

describe('the selection toolbar', () => {
  it('takes no space without a selection', () => {
    expect(toolbar(0)).toBe('');
  });

  it('names itself with the count and shows it in lower case, with five actions and a close button', () => {
    const markup = toolbar(3);
    expect(markup).toContain('role="toolbar"');
    expect(markup).toContain('aria-label="3 Sélectionné"');
    expect(markup).toContain('>3 sélectionné<');
    for (const text of ['Modifier les tags', 'Dossier', 'Favoris', 'Ranger sur le disque', 'Retirer']) {
      expect(markup).toContain(`<span>${text}</span>`);
    }
    expect(markup).toContain('aria-label="Fermer"');
    expect(markup.match(/<button/g)).toHaveLength(6);
  });

  it('binds each button to its own callback, only the removal in the danger colour', () => {
    const called: string[] = [];
    const record = (name: string) => () => called.push(name);
    const actions = selectionToolbarActions({
      onEditTags: record('editTags'),
      onAssignFolder: record('assignFolder'),
      onFavorite: record('favorite'),
      onOrganize: record('organize'),
      onRemove: record('remove'),
    });
    for (const action of actions) action.run();
    expect(actions.map((action) => [action.key, action.danger])).toEqual([
      ['item.editTags', false],
      ['folder.action', false],
      ['library.favorites', false],
      ['organize.action', false],
      ['common.remove', true],
    ]);
    expect(called).toEqual(['editTags', 'assignFolder', 'favorite', 'organize', 'remove']);
  });
});

describe('the header', () => {
  const titles: [string, Partial<LibraryHeaderProps>, string][] = [
    ['a deleted folder', { scope: { kind: 'folder', folderId: 8 } }, 'Tous les fichiers'],
    ['the large-files view', { scope: { kind: 'smart', smartId: 'large' } }, 'Fichiers de plus de 1 Go'],
    [
      'a top-level folder with its one breadcrumb',
      { scope: { kind: 'folder', folderId: 8 }, breadcrumbs: [{ key: 'f8', label: 'Racine' }] },
      'Tous les fichiers',
    ],
  ];
  it.each(titles)('%s shows the plain title', (_name, props, title) => {
    const markup = header(props);
    expect(headings(markup)).toEqual([title]);
    expect(markup).not.toContain('<nav');
  });

  it.each<[LibraryScope, boolean]>([
    [{ kind: 'directory', folderId: 4 }, true],
    [{ kind: 'smart', smartId: 'large' }, false],
    [{ kind: 'folder', folderId: 4 }, false],
  ])('scope %o shows the back button: %s', (scope, expected) => {
    expect(header({ scope }).includes('aria-label="Revenir au dossier précédent"')).toBe(expected);
  });

  it('six breadcrumbs: the first, an ellipsis, the second-to-last as buttons and the last as the heading', () => {
    const markup = header({ scope: { kind: 'directory', folderId: 4 }, breadcrumbs: crumbs(6) });
    expect(markup).toContain('<nav class="library-breadcrumbs" aria-label="Emplacement actuel">');
    expect(buttonTexts(markup).filter((text) => text.startsWith('Dossier'))).toEqual(['Dossier 0', 'Dossier 4']);
    expect(markup).toContain('…');
    expect(headings(markup)).toEqual(['Dossier 5']);
    expect(markup).not.toContain('Dossier 1');
  });

  it('three breadcrumbs: all three show, the first two as buttons with their label as tooltip', () => {
    const markup = header({ scope: { kind: 'folder', folderId: 4 }, breadcrumbs: crumbs(3) });
    expect(buttonTexts(markup)).toEqual(['Dossier 0', 'Dossier 1']);
    expect(markup).toContain('title="Dossier 0"');
    expect(headings(markup)).toEqual(['Dossier 2']);
  });

  it.each<[QuerySort, string]>([
    [{ field: 'size', direction: 'desc' }, 'Plus volumineux'],
    [{ field: 'addedAt', direction: 'desc' }, 'Ajout récent'],
    [{ field: 'name', direction: 'asc' }, 'Nom A → Z'],
  ])('the select shows the option of the sort %o', (sort, text) => {
    expect(header({ sort })).toMatch(new RegExp(`<option value="${sort.field}:${sort.direction}" selected="">${text}</option>`));
  });

  it.each<['fr' | 'en', number, string]>([
    ['fr', 0, '0 élément'],
    ['fr', 1, '1 élément'],
    ['en', 0, '0 items'],
  ])('in %s a total of %d reads %s', (language, totalItems, text) => {
    const settings = { language, theme: 'system' as const };
    connectSettingsSource({ getState: () => ({ settings }), subscribe: () => () => {} });
    expect(header({ totalItems })).toContain(`>${text}<`);
  });
});

describe('the drop overlay', () => {
  it('announces the prompt as a status', () => {
    const markup = renderToStaticMarkup(createElement(DropOverlay));
    expect(markup).toContain('role="status"');
    expect(markup).toContain('Dépose les fichiers pour les ajouter');
  });
});
