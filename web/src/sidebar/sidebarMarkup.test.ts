import { createElement, type ReactElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { afterEach, describe, expect, it } from 'vitest';
import type { IndexerState, LibraryScope, Tag, VirtualFolder } from '../bridge';
import { connectSettingsSource, disconnectSettingsSource } from '../i18n';
import { ignoredGestures } from '../items/gestureFixtures.testing';
import type { SidebarSectionId } from '../stores';
import { AssignFolderDialog } from './AssignFolderDialog';
import { folder, tag } from './fixtures.testing';
import { Sidebar, SidebarView, type SidebarViewProps } from './Sidebar';
import { SidebarEntry } from './SidebarEntry';
import { SidebarGesturesContext } from './sidebarGestures';

const ignore = () => {};

function baseProps(): SidebarViewProps {
  return {
    tags: [],
    folders: [],
    stats: { totalItems: 12, untaggedItems: 0, favoriteItems: 3, missingItems: 1 },
    scope: { kind: 'all' },
    indexerStatus: null,
    collapsedSections: [],
    onToggleSection: ignore,
  };
}

const withGestures = (element: ReactElement) =>
  renderToStaticMarkup(createElement(SidebarGesturesContext, { value: ignoredGestures }, element));

function sidebar(props: Partial<SidebarViewProps> = {}): string {
  return withGestures(createElement(SidebarView, { ...baseProps(), ...props }));
}

/** The text of every element carrying the attribute, in document order. */
function attributeValues(html: string, attribute: string): string[] {
  return [...html.matchAll(new RegExp(`${attribute}="([^"]*)"`, 'g'))].map((match) => match[1] ?? '');
}

function count(html: string, text: string): number {
  return html.split(text).length - 1;
}

afterEach(() => disconnectSettingsSource());

describe('Sidebar sections', () => {
  it.each<[string, SidebarSectionId[], string[]]>([
    ['all expanded', [], ['true', 'true', 'true', 'true']],
    ['library and tags collapsed', ['library', 'tags'], ['false', 'true', 'true', 'false']],
  ])('%s', (_name, collapsed, expanded) => {
    const html = sidebar({ collapsedSections: collapsed });
    expect(attributeValues(html, 'aria-expanded').slice(0, 4)).toEqual(expanded);
    expect(html.includes('Tous les fichiers')).toBe(!collapsed.includes('library'));
    expect(html.includes('Rechercher un tag…')).toBe(!collapsed.includes('tags'));
  });

  it('shows the pinned section only while a folder is pinned', () => {
    expect(sidebar({ folders: [folder(1, null, 'Projets')] })).not.toContain('Épinglés');
    const html = sidebar({ folders: [folder(1, null, 'Projets', { isPinned: true, itemCount: 5 })] });
    expect(html).toContain('Épinglés');
    // Once in the pinned list and once in the tree.
    expect(count(html, '>Projets<')).toBe(2);
  });

  it('the store-bound sidebar starts with every section expanded', () => {
    const { collapsedSections: _collapsed, onToggleSection: _toggle, ...props } = baseProps();
    const html = withGestures(createElement(Sidebar, props));
    expect(attributeValues(html, 'aria-expanded').slice(0, 4)).toEqual(['true', 'true', 'true', 'true']);
  });

  it('says so when there are no folders and no tags', () => {
    const html = sidebar();
    expect(html).toContain('Crée un dossier pour commencer ton classement.');
    expect(html).toContain('Aucun élément dans cette vue');
  });
});

describe('Sidebar entries', () => {
  it.each<[LibraryScope, string]>([
    [{ kind: 'all' }, 'Tous les fichiers'],
    [{ kind: 'missing' }, 'Introuvables'],
    [{ kind: 'smart', smartId: 'large' }, 'Fichiers de plus de 1 Go'],
    [{ kind: 'folder', folderId: 2 }, 'Travail'],
    [{ kind: 'tag', tagId: 2 }, 'Urgent'],
  ])('only the entry of %j is the current page', (scope, label) => {
    const html = sidebar({ scope, folders: [folder(2, null, 'Travail')], tags: [tag(2, 'Urgent')] });
    expect(count(html, 'aria-current="page"')).toBe(1);
    const current = html.slice(html.indexOf('aria-current="page"'));
    expect(current.slice(0, current.indexOf('</button>'))).toContain(label);
  });

  it('shows a count of 0 and none when not given', () => {
    const withZero = renderToStaticMarkup(createElement(SidebarEntry, { active: false, icon: null, label: 'x', count: 0, onClick: ignore }));
    const without = renderToStaticMarkup(createElement(SidebarEntry, { active: false, icon: null, label: 'x', onClick: ignore }));
    expect(withZero).toContain('<span class="sidebar-count">0</span>');
    expect(without).not.toContain('sidebar-count');
  });

  it('counts the library entries from the statistics', () => {
    const html = sidebar();
    expect([...html.matchAll(/<span class="sidebar-count">(\d+)<\/span>/g)].map((m) => m[1])).toEqual(['12', '0', '3', '1']);
  });
});

describe('Folder tree', () => {
  const tree: VirtualFolder[] = [
    folder(1, null, 'Parent', { childCount: 2 }),
    folder(2, 1, 'Alpha'),
    folder(3, 1, 'Beta'),
    folder(4, null, 'Seul'),
  ];

  it('starts with the first list open and labels the expanders', () => {
    const html = sidebar({ folders: tree });
    expect(attributeValues(html, 'data-folder-id')).toEqual(['1', '2', '3', '4']);
    const expanders = [...html.matchAll(/<button type="button" class="sidebar-expander"([^>]*)>/g)].map((m) => m[1] ?? '');
    expect(expanders.map((attributes) => [attributes.includes('Replier'), attributes.includes('disabled')])).toEqual([
      [true, false],
      [false, true],
      [false, true],
      [false, true],
    ]);
  });

  it('indents by depth and names the row buttons after the folder', () => {
    const html = sidebar({ folders: tree });
    expect(html).toContain('data-folder-id="2"');
    expect(html).toMatch(/padding-left:16px[^>]*data-folder-id="2"/);
    expect(html).toContain('aria-label="Nouveau sous-dossier Alpha"');
    expect(html).toContain('aria-label="Modifier Alpha"');
  });
});

describe('Tags and footer', () => {
  it('draws each tag in its colour and names its edit button', () => {
    const tags: Tag[] = [tag(1, 'Travail', { color: '#047857', icon: 'briefcase', itemCount: 4 })];
    const html = sidebar({ tags });
    expect(html).toContain('background-color:#047857');
    expect(html).toContain('aria-label="Modifier Travail"');
  });

  it.each<[IndexerState | null, string, string]>([
    [null, 'Au repos', '--app-success'],
    ['watching', 'Surveillance active', '--app-success'],
    ['scanning', 'Analyse en cours', '--app-warning'],
    ['error', 'En erreur', '--app-danger'],
  ])('indexer %s is labelled %s in %s', (state, label, color) => {
    const html = sidebar({ indexerStatus: state === null ? null : { state } });
    expect(html).toMatch(new RegExp(`class="sidebar-indexer-dot[^"]*" role="img" aria-label="${label}"[^>]*var\\(${color}\\)`));
  });

  it('the activity entry counts a scan running behind it, and nothing otherwise', () => {
    const running = sidebar({ scanActivity: { processed: 12, discovered: 40 } });
    expect(running).toMatch(/class="sidebar-count sidebar-scan-activity" role="status"[^>]*>12 \/ 40</);
    expect(sidebar({ scanActivity: null })).not.toContain('sidebar-scan-activity');
  });

  it('follows the interface language', () => {
    connectSettingsSource({ getState: () => ({ settings: { language: 'en', theme: 'light' } }), subscribe: () => () => {} });
    expect(sidebar()).toContain('All files');
  });
});

describe('AssignFolderDialog', () => {
  const dialog = (open: boolean, folders: VirtualFolder[], busy = false) =>
    renderToStaticMarkup(createElement(AssignFolderDialog, { open, folders, selectedCount: 3, busy, onSave: async () => {}, onClose: ignore }));

  it('draws nothing while closed', () => {
    expect(dialog(false, [folder(1, null, 'a')])).toBe('');
  });

  it('lists no folder first, nothing chosen, save disabled', () => {
    const html = dialog(true, []);
    expect(html).toContain('Ranger dans un dossier');
    expect(html).toContain('3 élément(s) sélectionné(s).');
    expect(count(html, 'name="virtual-folder"')).toBe(1);
    expect(html).toContain('Aucun dossier');
    expect(html).not.toContain('checked');
    expect(html).toMatch(/<button type="button" class="confirm-dialog-button confirm-dialog-confirm is-primary" disabled="">Enregistrer/);
  });

  it('indents a depth-3 folder by 72 px', () => {
    const folders = [folder(1, null, 'a'), folder(2, 1, 'b'), folder(3, 2, 'c'), folder(4, 3, 'profond')];
    expect(dialog(true, folders)).toMatch(/padding-left:72px">[^]*?profond/);
    expect(count(dialog(true, folders), 'name="virtual-folder"')).toBe(5);
  });
});
