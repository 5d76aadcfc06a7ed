import { describe, expect, it } from 'vitest';
import type { ItemStatus, LibraryItem, LibraryScope } from '../bridge';
import { translatorFor } from '../i18n';
import { item } from '../stores/testSupport';
import { buildBreadcrumbs } from './navigation';
import { rootHarness } from './rootTestSupport';
import type { Harness } from './rootTestSupport';

const folderItem = (id: number, name: string, status: ItemStatus = 'available'): LibraryItem => ({
  ...item(id),
  name,
  itemKind: 'folder',
  extension: null,
  status,
});

const tagScope: LibraryScope = { kind: 'tag', tagId: 1 };
const photos = folderItem(10, 'Photos');
const holidays = folderItem(11, 'Vacances');

function crumbs(harness: Harness) {
  const { scope, tags } = harness.library.getState();
  const { directoryTitle, navigationHistory } = harness.state.getState();
  return buildBreadcrumbs({
    scope,
    directoryTitle,
    history: navigationHistory,
    tags,
    folders: harness.folders.getState().folders,
    t: translatorFor('fr'),
  });
}

describe('entering folder items', () => {
  it.each([true, false])('an available folder item is entered without a command (inside the shell: %s)', async (inside) => {
    const harness = rootHarness({ insideShell: inside, scope: tagScope, items: [photos, item(2)] });
    harness.selection.getState().setSelection([10, 2]);
    await harness.actions.openEntry(10);

    expect(harness.backend.calls).toEqual([]);
    expect(harness.library.getState().scope).toEqual({ kind: 'directory', folderId: 10 });
    expect(harness.state.getState()).toMatchObject({
      directoryTitle: 'Photos',
      navigationHistory: [{ scope: tagScope, title: null }],
    });
    expect(harness.selection.getState().selectedCount).toBe(0);
  });

  const opened: [string, LibraryItem[], number][] = [
    ['a folder item that is missing', [folderItem(10, 'Photos', 'missing')], 10],
    ['a folder item on an offline volume', [folderItem(10, 'Photos', 'volumeOffline')], 10],
    ['a file', [item(10)], 10],
    ['an id that is not listed', [photos], 99],
  ];
  it.each(opened)('%s is opened by the back end', async (_name, items, id) => {
    const harness = rootHarness({ scope: tagScope, items });
    await harness.actions.openEntry(id);
    expect(harness.backend.calls).toEqual([{ command: 'openItem', input: { itemId: id } }]);
    expect(harness.library.getState().scope).toEqual(tagScope);
    expect(harness.state.getState().navigationHistory).toEqual([]);
  });
});

describe('going back and the breadcrumbs', () => {
  it('two nested directories entered from a tag give origin, first and second directory', async () => {
    const harness = rootHarness({ scope: tagScope, items: [photos, holidays] });
    await harness.actions.openEntry(10);
    await harness.actions.openEntry(11);
    expect(crumbs(harness).map(({ key, label }) => [key, label])).toEqual([
      ['origin-tag', 'tag 1'],
      ['directory-10', 'Photos'],
      ['directory-11', 'Vacances'],
    ]);
  });

  it('back walks the trail to the tag scope it started from', async () => {
    const harness = rootHarness({ scope: tagScope, items: [photos, holidays] });
    await harness.actions.openEntry(10);
    await harness.actions.openEntry(11);
    harness.selection.getState().setSelection([1]);

    harness.actions.navigateBack();
    expect(harness.library.getState().scope).toEqual({ kind: 'directory', folderId: 10 });
    expect(harness.state.getState().directoryTitle).toBe('Photos');
    expect(harness.selection.getState().selectedCount).toBe(0);

    harness.actions.navigateBack();
    expect(harness.library.getState().scope).toEqual(tagScope);
    expect(harness.state.getState()).toMatchObject({ directoryTitle: null, navigationHistory: [] });
  });

  it('back with an empty trail goes to all files', () => {
    const harness = rootHarness({ scope: { kind: 'directory', folderId: 10 }, insideShell: false });
    harness.state.setState({ directoryTitle: 'Photos' });
    harness.selection.getState().setSelection([1]);
    harness.actions.navigateBack();
    expect(harness.library.getState().scope).toEqual({ kind: 'all' });
    expect(harness.state.getState().directoryTitle).toBeNull();
    expect(harness.selection.getState().selectedCount).toBe(0);
    expect(harness.backend.calls).toEqual([]);
  });

  const jumps: [string, number, LibraryScope, string | null, number][] = [
    ['the origin', 0, tagScope, null, 0],
    ['the first directory', 1, { kind: 'directory', folderId: 10 }, 'Photos', 1],
    ['the current directory', 2, { kind: 'directory', folderId: 11 }, 'Vacances', 2],
  ];
  it.each(jumps)('a breadcrumb leads back to %s with its own trail', async (_name, index, scope, title, depth) => {
    const harness = rootHarness({ scope: tagScope, items: [photos, holidays] });
    await harness.actions.openEntry(10);
    await harness.actions.openEntry(11);
    harness.selection.getState().setSelection([1]);

    harness.actions.navigateToBreadcrumb(crumbs(harness), index);
    expect(harness.library.getState().scope).toEqual(scope);
    expect(harness.state.getState().directoryTitle).toBe(title);
    expect(harness.state.getState().navigationHistory).toHaveLength(depth);
    expect(harness.selection.getState().selectedCount).toBe(0);
    // Back from there continues along the same trail.
    if (depth > 0) {
      harness.actions.navigateBack();
      expect(harness.library.getState().scope).toEqual(depth === 1 ? tagScope : { kind: 'directory', folderId: 10 });
    }
  });

  it('a breadcrumb that does not exist changes nothing', async () => {
    const harness = rootHarness({ scope: tagScope, items: [photos] });
    await harness.actions.openEntry(10);
    harness.selection.getState().setSelection([1]);
    harness.actions.navigateToBreadcrumb(crumbs(harness), 5);
    expect(harness.library.getState().scope).toEqual({ kind: 'directory', folderId: 10 });
    expect(harness.selection.getState().selectedCount).toBe(1);
  });
});
