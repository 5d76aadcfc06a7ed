import { describe, expect, it } from 'vitest';
import type { LibraryItem, LibraryScope } from '../bridge';
import { failure, folder, held, item, settle, tag } from '../stores/testSupport';
import { defaultRootDependencies } from './rootActions';
import type { FolderSaveRecord, RootActions, TagSaveRecord } from './rootActions';
import { createRootState } from './rootState';
import { refreshCommands, rootHarness } from './rootTestSupport';
import type { Answers, Command } from './rootTestSupport';

const foldersFailing = failure('databaseBusy', 'La bibliothèque est occupée. Réessaie dans un instant.');

describe('shared steps', () => {
  it('an error toast without a title says the error was unexpected', () => {
    const harness = rootHarness();
    harness.actions.showErrorToast(failure('io', 'Lecture impossible.'));
    harness.actions.showErrorToast('plain refusal', 'Titre');
    expect(harness.toasts()).toEqual([
      { tone: 'danger', title: 'Une erreur inattendue s’est produite.', description: 'Lecture impossible.' },
      { tone: 'danger', title: 'Titre', description: 'plain refusal' },
    ]);
  });

  it('the toast follows the language of the moment', async () => {
    const harness = rootHarness({ answers: { addFiles: failure('io', 'Lecture impossible.') } });
    const settings = harness.settings.getState().settings;
    harness.settings.getState().hydrate({ ...settings, language: 'en' });
    await harness.actions.addFilesFromPaths(['C:\\a.txt']);
    expect(harness.toasts()[0]?.title).toBe('Add files');
  });

  it('a refresh re-reads tags, statistics, first page and folders at once', async () => {
    const harness = rootHarness();
    await harness.actions.refreshLibrary();
    expect([...harness.backend.commands()].sort()).toEqual([...refreshCommands].sort());
  });

  it('a refresh ends only when both the library and the folders have answered', async () => {
    const tags = held<unknown, unknown>();
    const harness = rootHarness({ answers: { listTags: tags } });
    let ended = false;
    const refresh = harness.actions.refreshLibrary().then(() => {
      ended = true;
    });
    await settle();
    expect(ended).toBe(false);
    tags.calls[0]?.resolve([tag(1)]);
    await refresh;
    expect(ended).toBe(true);
  });

  const refreshFailures: [string, Answers, boolean][] = [
    ['a failing tag list does not fail it', { listTags: foldersFailing }, false],
    ['a failing item page does not fail it', { queryItems: foldersFailing }, false],
    ['a failing folder list fails it', { listVirtualFolders: foldersFailing }, true],
  ];
  it.each(refreshFailures)('%s', async (_name, answers, rejects) => {
    const harness = rootHarness({ answers });
    const outcome = harness.actions.refreshLibrary().then(
      () => 'resolved',
      () => 'rejected',
    );
    expect(await outcome).toBe(rejects ? 'rejected' : 'resolved');
  });
});

describe('tags', () => {
  const saves: [string, TagSaveRecord, Command][] = [
    ['a new tag is created', { name: 'Factures', color: '#0369a1', icon: 'fileText' }, 'createTag'],
    ['an edited tag is updated', { tagId: 1, name: 'Factures', color: '#0369a1', icon: null }, 'updateTag'],
  ];
  it.each(saves)('%s, the library refreshed and the dialog closed', async (_name, record, command) => {
    const harness = rootHarness();
    harness.ui.getState().openDialog('createTag');
    await harness.actions.saveTag(record);
    expect(harness.backend.calls[0]).toEqual({ command, input: record });
    expect(harness.backend.commands().slice(1).sort()).toEqual([...refreshCommands].sort());
    expect(harness.ui.getState().activeDialog).toBeNull();
    expect(harness.toasts()).toEqual([{ tone: 'success', title: 'Enregistrer', description: null }]);
  });

  const refusedName = failure('alreadyExists', 'Un tag portant ce nom existe déjà.');
  // The toast is titled with what was attempted: a rename is no creation.
  const saveFailures: [string, Answers, TagSaveRecord, string][] = [
    ['a refused creation', { createTag: refusedName }, { name: 'Factures', color: '#0369a1' }, 'Créer un tag'],
    ['a refused rename', { updateTag: refusedName }, { tagId: 1, name: 'Factures', color: '#0369a1', icon: null }, 'Renommer le tag'],
    ['the refresh after a creation failing', { listVirtualFolders: foldersFailing }, { name: 'Factures', color: '#0369a1' }, 'Créer un tag'],
  ];
  it.each(saveFailures)('%s: toast, rejection, dialog left open', async (_name, answers, record, title) => {
    const harness = rootHarness({ answers });
    harness.ui.getState().openDialog('createTag');
    const error = (answers.createTag ?? answers.updateTag ?? answers.listVirtualFolders) as Error;
    await expect(harness.actions.saveTag(record)).rejects.toBe(error);
    expect(harness.toasts()).toEqual([{ tone: 'danger', title, description: error.message }]);
    expect(harness.ui.getState().activeDialog).toBe('createTag');
  });

  // Tag 1 is deleted.
  const tagDeletions: [string, LibraryScope, LibraryScope][] = [
    ['the tag shown returns to all files', { kind: 'tag', tagId: 1 }, { kind: 'all' }],
    ['another tag shown stays', { kind: 'tag', tagId: 2 }, { kind: 'tag', tagId: 2 }],
    ['a folder shown stays', { kind: 'folder', folderId: 1 }, { kind: 'folder', folderId: 1 }],
  ];
  it.each(tagDeletions)('deleting a tag asks first, then deletes: %s, before the deletion', async (_name, scope, after) => {
    const harness = rootHarness({ scope });
    let scopeAtDeletion: LibraryScope | null = null;
    harness.backend.answer('deleteTag', () => {
      scopeAtDeletion = harness.library.getState().scope;
      return null;
    });
    harness.ui.getState().openDialog('editTag');
    harness.actions.requestTagDeletion({ ...tag(1), itemCount: 3 });

    expect(harness.ui.getState().activeDialog).toBeNull();
    expect(harness.backend.calls).toEqual([]);
    expect(harness.state.getState().pendingConfirmation).toMatchObject({
      title: 'Supprimer le tag',
      description: '3 association(s) seront retirées. Aucun fichier ne sera supprimé du disque.',
      label: 'Supprimer',
      tone: 'danger',
    });

    await harness.actions.runConfirmation();
    expect(harness.backend.calls[0]).toEqual({ command: 'deleteTag', input: { tagId: 1 } });
    expect(harness.backend.commands().slice(1).sort()).toEqual([...refreshCommands].sort());
    expect(scopeAtDeletion).toEqual(after);
    expect(harness.library.getState().scope).toEqual(after);
    expect(harness.state.getState().pendingConfirmation).toBeNull();
    expect(harness.toasts()).toEqual([{ tone: 'success', title: 'Supprimer', description: null }]);
  });

  const dropCases: [string, Answers, string | null][] = [
    ['a drop on a tag assigns it silently', {}, null],
    ['a refused assignment is reported', { assignTags: failure('notFound', 'Ce tag n’existe plus.') }, 'Ce tag n’existe plus.'],
    ['a failed refresh after it is reported', { listVirtualFolders: foldersFailing }, foldersFailing.message],
  ];
  it.each(dropCases)('%s', async (_name, answers, message) => {
    const harness = rootHarness({ answers });
    await harness.actions.addTagByDrop(tag(2), [1, 3]);
    expect(harness.backend.inputsOf('assignTags')).toEqual([{ itemIds: [1, 3], tagIds: [2] }]);
    expect(harness.toasts()).toEqual(
      message === null ? [] : [{ tone: 'danger', title: 'Ajouter des tags', description: message }],
    );
  });
});

describe('virtual folders', () => {
  const saves: [string, FolderSaveRecord, Command][] = [
    ['a new folder is created', { name: 'Devis', parentId: 1, color: '#047857', isPinned: false }, 'createVirtualFolder'],
    ['an edited folder is updated', { folderId: 2, name: 'Devis', color: '#047857', isPinned: true }, 'updateVirtualFolder'],
  ];
  it.each(saves)('%s and only the folder list is re-read', async (_name, record, command) => {
    const harness = rootHarness();
    harness.ui.getState().openDialog('createFolder');
    await harness.actions.saveFolder(record);
    expect(harness.backend.calls).toEqual([
      { command, input: record },
      { command: 'listVirtualFolders', input: undefined },
    ]);
    expect(harness.ui.getState().activeDialog).toBeNull();
    expect(harness.state.getState().folderBusy).toBe(false);
    expect(harness.toasts()).toEqual([{ tone: 'success', title: 'Enregistrer', description: null }]);
  });

  it('a folder save is busy until it ends and a second one is ignored meanwhile', async () => {
    const create = held<unknown, unknown>();
    const harness = rootHarness({ answers: { createVirtualFolder: create } });
    const record = { name: 'Devis', color: '#047857', isPinned: false };
    const first = harness.actions.saveFolder(record);
    expect(harness.state.getState().folderBusy).toBe(true);
    await harness.actions.saveFolder(record);
    await harness.actions.assignIdsToFolder([1], 4);
    expect(harness.backend.commands()).toEqual(['createVirtualFolder']);
    create.calls[0]?.resolve(folder(9));
    await first;
    expect(harness.state.getState().folderBusy).toBe(false);
  });

  const refusedFolder = failure('alreadyExists', 'Un dossier portant ce nom existe déjà ici.');
  const folderFailures: [string, Answers, FolderSaveRecord, string][] = [
    ['a refused rename', { updateVirtualFolder: refusedFolder }, { folderId: 2, name: 'Devis', color: '#047857', isPinned: false }, 'Renommer le dossier'],
    ['a refused creation', { createVirtualFolder: refusedFolder }, { name: 'Devis', parentId: 1, color: '#047857', isPinned: false }, 'Créer un dossier'],
  ];
  it.each(folderFailures)('%s is toasted with its own title, rejected and clears the busy flag', async (_name, answers, record, title) => {
    const harness = rootHarness({ answers });
    harness.ui.getState().openDialog('editFolder');
    await expect(harness.actions.saveFolder(record)).rejects.toBe(refusedFolder);
    expect(harness.toasts()).toEqual([{ tone: 'danger', title, description: refusedFolder.message }]);
    expect(harness.ui.getState().activeDialog).toBe('editFolder');
    expect(harness.state.getState().folderBusy).toBe(false);
  });

  // Folders: 1 > 2 > 3, and 4 alone; folder 2 is deleted.
  const deletions: [string, LibraryScope, LibraryScope][] = [
    ['the folder shown', { kind: 'folder', folderId: 2 }, { kind: 'all' }],
    ['an ancestor of the folder shown', { kind: 'folder', folderId: 3 }, { kind: 'all' }],
    ['a folder beside the one shown', { kind: 'folder', folderId: 4 }, { kind: 'folder', folderId: 4 }],
    ['the parent of the folder shown', { kind: 'folder', folderId: 1 }, { kind: 'folder', folderId: 1 }],
    ['a folder while a tag is shown', { kind: 'tag', tagId: 1 }, { kind: 'tag', tagId: 1 }],
  ];
  it.each(deletions)('deleting %s leaves the scope as it should, before the deletion', async (_name, scope, after) => {
    const harness = rootHarness({ scope });
    let scopeAtDeletion: LibraryScope | null = null;
    harness.backend.answer('deleteVirtualFolder', () => {
      scopeAtDeletion = harness.library.getState().scope;
      return { deletedFolders: 2, removedAssignments: 0 };
    });
    harness.selection.getState().setSelection([1]);
    harness.ui.getState().openDialog('editFolder');
    harness.actions.requestFolderDeletion({ ...folder(2, 1), itemCount: 5, childCount: 1 });
    expect(harness.ui.getState().activeDialog).toBeNull();
    expect(harness.state.getState().pendingConfirmation).toMatchObject({
      title: 'Supprimer le dossier',
      description:
        'Ce dossier et tous ses sous-dossiers seront retirés de Korvane. Les fichiers réels resteront intacts sur le disque.',
      label: 'Supprimer',
      tone: 'danger',
    });

    await harness.actions.runConfirmation();
    expect(harness.backend.inputsOf('deleteVirtualFolder')).toEqual([{ folderId: 2 }]);
    expect(scopeAtDeletion).toEqual(after);
    expect(harness.library.getState().scope).toEqual(after);
    expect(harness.selection.getState().selectedCount).toBe(0);
    expect(harness.backend.commands().slice(1).sort()).toEqual([...refreshCommands].sort());
    expect(harness.toasts()).toEqual([{ tone: 'success', title: 'Supprimer', description: null }]);
  });

  const assignments: [string, number | null, boolean, LibraryScope, string | null][] = [
    ['into a folder from the dialog', 4, true, { kind: 'folder', folderId: 4 }, null],
    ['out of any folder from the dialog', null, true, { kind: 'all' }, null],
    ['into a folder by a drop', 4, false, { kind: 'folder', folderId: 4 }, 'assignFolder'],
  ];
  it.each(assignments)('assigning %s shows the target', async (_name, folderId, fromDialog, scope, dialogAfter) => {
    const harness = rootHarness({ scope: { kind: 'directory', folderId: 2 } });
    harness.state.setState({ navigationHistory: [{ scope: { kind: 'all' }, title: null }], directoryTitle: 'Photos' });
    harness.selection.getState().setSelection([1, 2, 3]);
    harness.ui.getState().openDialog('assignFolder');
    await harness.actions.assignIdsToFolder([1, 2, 3], folderId, { fromDialog });

    expect(harness.backend.calls[0]).toEqual({
      command: 'assignItemsToVirtualFolder',
      input: { itemIds: [1, 2, 3], folderId },
    });
    expect(harness.backend.commands().slice(1).sort()).toEqual([...refreshCommands].sort());
    expect(harness.library.getState().scope).toEqual(scope);
    expect(harness.selection.getState().selectedCount).toBe(0);
    expect(harness.state.getState()).toMatchObject({ navigationHistory: [], directoryTitle: null, folderBusy: false });
    expect(harness.ui.getState().activeDialog).toBe(dialogAfter);
    expect(harness.toasts()).toEqual([
      { tone: 'success', title: 'Classement mis à jour', description: '2 élément(s) déplacé(s) virtuellement.' },
    ]);
  });

  it('assigning no ids does nothing', async () => {
    const harness = rootHarness();
    await harness.actions.assignIdsToFolder([], 4, { fromDialog: true });
    expect(harness.backend.calls).toEqual([]);
    expect(harness.toasts()).toEqual([]);
  });

  it('a refused assignment is toasted and passed back; a drop keeps it to the toast', async () => {
    const refused = failure('notFound', 'Ce dossier n’existe plus.');
    const harness = rootHarness({ answers: { assignItemsToVirtualFolder: refused } });
    harness.selection.getState().setSelection([1]);
    await expect(harness.actions.assignIdsToFolder([1], 4, { fromDialog: true })).rejects.toBe(refused);
    await expect(harness.actions.dropItemsOnFolder(folder(4), [1])).resolves.toBeUndefined();
    const toast = { tone: 'danger', title: 'Ranger dans un dossier', description: refused.message };
    expect(harness.toasts()).toEqual([toast, toast]);
    expect(harness.library.getState().scope).toEqual({ kind: 'all' });
    expect(harness.selection.getState().selectedCount).toBe(1);
    expect(harness.state.getState().folderBusy).toBe(false);
  });
});

describe('removing from the library', () => {
  it('without confirmation the removal runs at once', async () => {
    const harness = rootHarness({ confirmBeforeRemove: false });
    harness.selection.getState().setSelection([1, 2]);
    await harness.actions.removeIdsFromLibrary([1, 2]);
    expect(harness.backend.calls[0]).toEqual({ command: 'removeItemsFromLibrary', input: { itemIds: [1, 2] } });
    expect(harness.backend.commands().slice(1).sort()).toEqual([...refreshCommands].sort());
    expect(harness.selection.getState().selectedCount).toBe(0);
    expect(harness.state.getState().pendingConfirmation).toBeNull();
    expect(harness.toasts()).toEqual([{ tone: 'success', title: 'Retirer', description: null }]);
  });

  it('with confirmation it asks first and removes on confirm', async () => {
    const harness = rootHarness({ confirmBeforeRemove: true });
    const ids = [1, 2];
    await harness.actions.removeIdsFromLibrary(ids);
    ids.push(3);
    expect(harness.backend.calls).toEqual([]);
    expect(harness.state.getState().pendingConfirmation).toMatchObject({
      title: 'Retirer de la bibliothèque',
      description:
        '2 élément(s) seront retirés des métadonnées Korvane. Aucun fichier ne sera supprimé du disque.',
      label: 'Retirer',
      tone: 'danger',
    });
    await harness.actions.runConfirmation();
    expect(harness.backend.inputsOf('removeItemsFromLibrary')).toEqual([{ itemIds: [1, 2] }]);
    expect(harness.toasts()).toEqual([{ tone: 'success', title: 'Retirer', description: null }]);
  });

  it('a refused removal is reported under its title and keeps the selection', async () => {
    const refused = failure('databaseBusy', 'La bibliothèque est occupée. Réessaie dans un instant.');
    const harness = rootHarness({ confirmBeforeRemove: false, answers: { removeItemsFromLibrary: refused } });
    harness.selection.getState().setSelection([1]);
    await harness.actions.removeIdsFromLibrary([1]);
    expect(harness.toasts()).toEqual([
      { tone: 'danger', title: 'Retirer de la bibliothèque', description: refused.message },
    ]);
    expect(harness.selection.getState().selectedCount).toBe(1);
  });

  it.each([true, false])('no ids remove nothing (confirmation %s)', async (confirmBeforeRemove) => {
    const harness = rootHarness({ confirmBeforeRemove });
    await harness.actions.removeIdsFromLibrary([]);
    expect(harness.backend.calls).toEqual([]);
    expect(harness.state.getState().pendingConfirmation).toBeNull();
  });
});

const fav = (id: number, isFavorite: boolean): LibraryItem => ({ ...item(id), isFavorite });

describe('favourites', () => {
  const cases: [string, LibraryItem[], boolean][] = [
    ['a mix is marked favourite', [fav(1, true), fav(2, false)], true],
    ['all favourites are unmarked', [fav(1, true), fav(2, true)], false],
    ['none favourite are marked', [fav(1, false), fav(2, false)], true],
    ['one favourite alone is unmarked', [fav(3, true)], false],
  ];
  it.each(cases)('%s', async (_name, items, favorite) => {
    const harness = rootHarness();
    await harness.actions.toggleFavorites(items);
    expect(harness.backend.calls[0]).toEqual({
      command: 'setItemsFavorite',
      input: { itemIds: items.map((listed) => listed.id), favorite },
    });
    expect(harness.backend.commands().slice(1).sort()).toEqual([...refreshCommands].sort());
    expect(harness.toasts()).toEqual([]);
  });

  it('no items toggle nothing; a refusal is reported', async () => {
    const harness = rootHarness({ answers: { setItemsFavorite: failure('notFound', 'Élément introuvable.') } });
    await harness.actions.toggleFavorites([]);
    expect(harness.backend.calls).toEqual([]);
    await harness.actions.toggleFavorites([fav(1, false)]);
    expect(harness.toasts()).toEqual([{ tone: 'danger', title: 'Favoris', description: 'Élément introuvable.' }]);
  });
});

describe('item file actions', () => {
  it('copying a path writes the back end’s text to the clipboard', async () => {
    const harness = rootHarness();
    await harness.actions.copyPath(1);
    expect(harness.backend.inputsOf('copyPathPayload')).toEqual([{ itemId: 1 }]);
    expect(harness.written).toEqual(['C:\\docs\\from-backend.txt']);
    expect(harness.toasts()).toEqual([{ tone: 'success', title: 'Copier le chemin', description: null }]);
  });

  it('in the window, whose shell copies the answer itself, the page writes nothing', async () => {
    const harness = rootHarness({ shellCopiesPaths: true, clipboardFailure: new Error('Écriture refusée.') });
    await harness.actions.copyPath(1);
    expect(harness.backend.inputsOf('copyPathPayload')).toEqual([{ itemId: 1 }]);
    expect(harness.written).toEqual([]);
    expect(harness.toasts()).toEqual([{ tone: 'success', title: 'Copier le chemin', description: null }]);
  });

  const outside: [string, number, string][] = [
    ['a listed item copies its display path', 2, 'C:\\docs\\file-2.txt'],
    ['an item not listed copies empty text', 99, ''],
  ];
  it.each(outside)('outside the shell %s', async (_name, id, text) => {
    const harness = rootHarness({ insideShell: false });
    await harness.actions.copyPath(id);
    expect(harness.backend.calls).toEqual([]);
    expect(harness.written).toEqual([text]);
  });

  const copyFailures: [string, Answers, Error | undefined, string][] = [
    ['the back end refusing', { copyPathPayload: failure('notFound', 'Élément introuvable.') }, undefined, 'Élément introuvable.'],
    ['the clipboard refusing', {}, new Error('Écriture refusée.'), 'Écriture refusée.'],
  ];
  it.each(copyFailures)('copying fails on %s', async (_name, answers, clipboardFailure, message) => {
    const harness = rootHarness({ answers, clipboardFailure });
    await harness.actions.copyPath(1);
    expect(harness.toasts()).toEqual([{ tone: 'danger', title: 'Copier le chemin', description: message }]);
  });

  const refusals: [string, (a: RootActions) => Promise<void>, Command, unknown, string][] = [
    ['opening', (a) => a.openEntry(1), 'openItem', { itemId: 1 }, 'Ouvrir'],
    ['revealing', (a) => a.reveal(1), 'revealItem', { itemId: 1 }, 'Afficher dans le gestionnaire de fichiers'],
  ];
  it.each(refusals)('%s a file that fails is reported, then the library re-read', async (_n, run, command, input, title) => {
    const missing = failure('itemMissing', 'Ce fichier est introuvable à son emplacement.');
    const harness = rootHarness({ answers: { [command]: missing } });
    await run(harness.actions);
    expect(harness.backend.calls[0]).toEqual({ command, input });
    expect(harness.backend.commands().slice(1).sort()).toEqual([...refreshCommands].sort());
    expect(harness.toasts()).toEqual([{ tone: 'danger', title, description: missing.message }]);
  });

  it.each(refusals)('%s a file that succeeds says nothing and re-reads nothing', async (_n, run, command) => {
    const harness = rootHarness();
    await run(harness.actions);
    expect(harness.backend.commands()).toEqual([command]);
    expect(harness.toasts()).toEqual([]);
  });

  it('one failed report even when the refresh after it fails too', async () => {
    const harness = rootHarness({
      answers: { revealItem: failure('volumeOffline', 'Le volume est déconnecté.'), listVirtualFolders: foldersFailing },
    });
    await harness.actions.reveal(1);
    expect(harness.toasts()).toHaveLength(1);
  });

  const refreshCases: [string, Answers, string | null][] = [
    ['refreshing one item re-reads the library', {}, null],
    ['a refused refresh is reported', { refreshItems: failure('permissionDenied', 'Accès refusé.') }, 'Accès refusé.'],
  ];
  it.each(refreshCases)('%s', async (_name, answers, message) => {
    const harness = rootHarness({ answers });
    await harness.actions.refreshOneItem(3);
    expect(harness.backend.calls[0]).toEqual({ command: 'refreshItems', input: { itemIds: [3] } });
    expect(harness.toasts()).toEqual(
      message === null ? [] : [{ tone: 'danger', title: 'Actualiser les métadonnées', description: message }],
    );
  });

  it('relinking takes the first picked file and re-reads the library', async () => {
    const harness = rootHarness({ dialogs: { files: ['E:\\moved\\a.txt', 'E:\\other.txt'] } });
    await harness.actions.relink(1);
    expect(harness.dialogCalls).toEqual([{ dialog: 'chooseFiles', options: { title: 'Relier à un nouveau chemin' } }]);
    expect(harness.backend.calls[0]).toEqual({
      command: 'relinkItem',
      input: { itemId: 1, newPath: 'E:\\moved\\a.txt' },
    });
    expect(harness.backend.commands().slice(1).sort()).toEqual([...refreshCommands].sort());
    expect(harness.toasts()).toEqual([]);
  });

  it('a cancelled relink does nothing; a refused one is reported', async () => {
    const cancelled = rootHarness({ dialogs: { files: [] } });
    await cancelled.actions.relink(1);
    expect([cancelled.backend.calls, cancelled.toasts()]).toEqual([[], []]);

    const refused = rootHarness({ answers: { relinkItem: failure('validationFailed', 'Ce n’est pas le même fichier.') } });
    await refused.actions.relink(1);
    expect(refused.toasts()).toEqual([
      { tone: 'danger', title: 'Relier à un nouveau chemin', description: 'Ce n’est pas le même fichier.' },
    ]);
  });
});

describe('view and settings gestures', () => {
  it('a new scope starts fresh: no selection, no trail', () => {
    const harness = rootHarness({ scope: { kind: 'directory', folderId: 10 } });
    harness.state.setState({ navigationHistory: [{ scope: { kind: 'all' }, title: null }], directoryTitle: 'Photos' });
    harness.selection.getState().setSelection([1]);
    harness.actions.changeScope({ kind: 'favorites' });
    expect(harness.library.getState().scope).toEqual({ kind: 'favorites' });
    expect(harness.state.getState()).toMatchObject({ navigationHistory: [], directoryTitle: null });
    expect(harness.selection.getState().selectedCount).toBe(0);
  });

  it('dismissing a confirmation drops it without running it', () => {
    const harness = rootHarness();
    harness.actions.requestTagDeletion(tag(1));
    harness.actions.dismissConfirmation();
    expect(harness.state.getState().pendingConfirmation).toBeNull();
    expect(harness.backend.calls).toEqual([]);
  });

  it('a settings change is stored through the settings store', async () => {
    const harness = rootHarness();
    await harness.actions.updateSettings({ theme: 'dark' });
    expect(harness.backend.calls).toEqual([{ command: 'updateSettings', input: { theme: 'dark' } }]);
    expect(harness.settings.getState().settings.theme).toBe('dark');
    expect(harness.toasts()).toEqual([]);
  });

  const refusals: [string, Command, (a: RootActions) => Promise<void>, string][] = [
    ['a refused settings change', 'updateSettings', (a) => a.updateSettings({ language: 'en' }), 'Paramètres'],
    ['the data folder failing to open', 'openDataDirectory', (a) => a.openDataDirectory(), 'Ouvrir le dossier de données'],
    ['the project page failing to open', 'openRepository', (a) => a.openRepository(), 'GitHub'],
  ];
  it.each(refusals)('%s is reported', async (_name, command, run, title) => {
    const refused = failure('io', 'Opération impossible.');
    const harness = rootHarness({ answers: { [command]: refused } });
    await run(harness.actions);
    expect(harness.backend.commands()).toEqual([command]);
    expect(harness.toasts()).toEqual([{ tone: 'danger', title, description: 'Opération impossible.' }]);
  });
});

describe('outside the shell', () => {
  const actions: [string, (a: RootActions) => Promise<void> | void][] = [
    ['add files from paths', (a) => a.addFilesFromPaths(['C:\\a.txt'])],
    ['add files', (a) => a.addFiles()],
    ['add a folder', (a) => a.addFolder()],
    ['rescan', (a) => a.rescanAllRoots()],
    ['save tag', (a) => a.saveTag({ name: 'x', color: '#000000' })],
    ['request tag deletion', (a) => a.requestTagDeletion(tag(1))],
    ['add a tag by drop', (a) => a.addTagByDrop(tag(1), [1])],
    ['save folder', (a) => a.saveFolder({ name: 'x', color: '#000000', isPinned: false })],
    ['request folder deletion', (a) => a.requestFolderDeletion(folder(1))],
    ['assign to a folder', (a) => a.assignIdsToFolder([1], 1)],
    ['remove', (a) => a.removeIdsFromLibrary([1])],
    ['favourites', (a) => a.toggleFavorites([item(1)])],
    ['open a file', (a) => a.openEntry(1)],
    ['reveal', (a) => a.reveal(1)],
    ['refresh an item', (a) => a.refreshOneItem(1)],
    ['relink', (a) => a.relink(1)],
    ['refresh the library', (a) => a.refreshLibrary()],
    ['create a backup', (a) => a.createBackup()],
    ['restore a backup', (a) => a.restoreBackup()],
    ['rebuild the index', (a) => a.requestIndexRebuild()],
    ['save a password', (a) => a.savePassword(null, 'secret-password')],
    ['remove the password', (a) => a.removePassword('secret-password')],
    ['lock', (a) => a.lockNow()],
    ['unlock', (a) => a.unlock('secret-password')],
    ['plan an organisation', (a) => a.planOrganization()],
    ['execute an organisation', (a) => a.executeOrganization()],
    ['update the settings', (a) => a.updateSettings({ theme: 'dark' })],
    ['open the data folder', (a) => a.openDataDirectory()],
    ['open the project page', (a) => a.openRepository()],
  ];
  it.each(actions)('%s invokes nothing and opens nothing', async (_name, run) => {
    const harness = rootHarness({ insideShell: false });
    harness.selection.getState().setSelection([1]);
    await run(harness.actions);
    expect(harness.backend.calls).toEqual([]);
    expect(harness.dialogCalls).toEqual([]);
    expect(harness.toasts()).toEqual([]);
    expect(harness.state.getState().pendingConfirmation).toBeNull();
  });
});

describe('the page’s own wiring', () => {
  it('without a clipboard writer in the web view a copy fails in French', async () => {
    const deps = defaultRootDependencies(createRootState());
    await expect(deps.clipboard.writeText('C:\\a.txt')).rejects.toThrow(
      'Le presse-papiers n’est pas accessible depuis cette fenêtre.',
    );
  });
});
