import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { KorvaneError, type AssignTagsInput, type NormalizedError, type Tag } from '../../bridge';
import { renderHook } from '../../i18n/renderHook.testing';
import type { FolderSaveRecord, TagChangeClient, TagSaveRecord } from './tagDialogsModel';
import { folder, tag } from './tagFixtures.testing';
import {
  useEditTagsState,
  useFolderDialogState,
  useTagDialogState,
  type EditTagsStateInput,
  type FolderDialogStateInput,
  type TagDialogStateInput,
} from './useTagDialogs';

interface Deferred {
  promise: Promise<void>;
  resolve(): void;
  reject(error: unknown): void;
}

function deferred(): Deferred {
  let resolve!: () => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<void>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

/** A save that records its records and answers as the test says. */
function recordingSave<R>(answer: () => Promise<void> = async () => {}) {
  const records: R[] = [];
  const onSave = (record: R) => {
    records.push(record);
    return answer();
  };
  return { records, onSave };
}

const failure = (message: string): NormalizedError => ({
  code: 'validationFailed',
  message,
  recoverable: true,
  internalCause: null,
  context: null,
});

describe('tag dialog state', () => {
  const travail = tag(1, 'Travail');
  const perso = tag(2, 'Perso', { color: '#B45309', icon: null });
  const tags = [travail, perso];

  it('starts again from the tag on every opening and when another tag is handed in', async () => {
    const { onSave } = recordingSave<TagSaveRecord>();
    const input: TagDialogStateInput = { open: false, tag: null, tags, onSave };
    const probe = await renderHook(useTagDialogState, input);
    await act(async () => probe.current.setName('brouillon'));
    await probe.rerender({ ...input, open: true });
    expect(probe.current.form).toEqual({ name: '', color: '#6b7280', icon: 'tag' });

    await act(async () => probe.current.setName('  '));
    await act(() => probe.current.submit());
    expect(probe.current.errorKey).toBe('tag.nameRequired');
    await probe.rerender({ ...input, open: true, tag: perso });
    expect(probe.current.form).toEqual({ name: 'Perso', color: '#B45309', icon: null });
    expect(probe.current.errorKey).toBeNull();

    // Closed then reopened on the same tag: what was typed is gone.
    await act(async () => probe.current.setName('Autre'));
    await probe.rerender({ ...input, open: false, tag: perso });
    await probe.rerender({ ...input, open: true, tag: perso });
    expect(probe.current.form.name).toBe('Perso');
  });

  it.each<[string, string, Tag | null, 'tag.nameRequired' | 'tag.duplicateName']>([
    ['spaces only', '   ', null, 'tag.nameRequired'],
    ['a name another tag carries', ' travail ', null, 'tag.duplicateName'],
    ['renaming to another tag', 'PERSO', travail, 'tag.duplicateName'],
  ])('refuses %s and sends nothing', async (_case, name, edited, errorKey) => {
    const { records, onSave } = recordingSave<TagSaveRecord>();
    const probe = await renderHook(useTagDialogState, { open: true, tag: edited, tags, onSave });
    await act(async () => probe.current.setName(name));
    await act(() => probe.current.submit());
    expect(probe.current.errorKey).toBe(errorKey);
    expect(records).toEqual([]);
  });

  it('sends the trimmed name with the chosen colour and icon, and clears an earlier error', async () => {
    const { records, onSave } = recordingSave<TagSaveRecord>();
    const probe = await renderHook(useTagDialogState, { open: true, tag: null, tags, onSave });
    await act(() => probe.current.submit());
    expect(probe.current.errorKey).toBe('tag.nameRequired');
    await act(async () => {
      probe.current.setName('  Factures  ');
      probe.current.setColor('#be185d');
      probe.current.setIcon('fileText');
    });
    await act(() => probe.current.submit());
    expect(records).toEqual([{ name: 'Factures', color: '#be185d', icon: 'fileText' }]);
    expect(probe.current.errorKey).toBeNull();
  });

  it('saving the edited tag unchanged or in upper case passes', async () => {
    const { records, onSave } = recordingSave<TagSaveRecord>();
    const probe = await renderHook(useTagDialogState, { open: true, tag: travail, tags, onSave });
    await act(() => probe.current.submit());
    await act(async () => probe.current.setName('TRAVAIL'));
    await act(() => probe.current.submit());
    expect(records).toEqual([
      { tagId: 1, name: 'Travail', color: '#0369a1', icon: 'star' },
      { tagId: 1, name: 'TRAVAIL', color: '#0369a1', icon: 'star' },
    ]);
  });

  it('a refused save keeps the fields without an error line, and a second submission waits for the first', async () => {
    const pending = deferred();
    const { records, onSave } = recordingSave<TagSaveRecord>(() => pending.promise);
    const probe = await renderHook(useTagDialogState, { open: true, tag: null, tags, onSave });
    await act(async () => probe.current.setName('Factures'));
    let first!: Promise<void>;
    await act(async () => {
      first = probe.current.submit();
    });
    expect(probe.current.saving).toBe(true);
    await act(() => probe.current.submit());
    expect(records).toHaveLength(1);

    await act(async () => {
      pending.reject(new KorvaneError(failure('Un tag portant ce nom existe déjà.')));
      await first;
    });
    expect(probe.current.saving).toBe(false);
    expect(probe.current.errorKey).toBeNull();
    expect(probe.current.form.name).toBe('Factures');
  });
});

describe('folder dialog state', () => {
  const clients = folder(1, 'Clients', null, { color: '#B45309', isPinned: true });
  const devis = folder(2, 'Devis', 1);
  const folders = [clients, devis, folder(3, 'Archives', null)];

  it('turning an edited folder into a new subfolder resets the fields', async () => {
    const { onSave } = recordingSave<FolderSaveRecord>();
    const input: FolderDialogStateInput = { open: true, folder: clients, parentId: null, folders, busy: false, onSave };
    const probe = await renderHook(useFolderDialogState, input);
    expect(probe.current.form).toEqual({ name: 'Clients', color: '#b45309', pinned: true });
    await act(async () => probe.current.setName(''));
    await act(() => probe.current.submit());
    expect(probe.current.errorKey).toBe('folder.nameRequired');

    await probe.rerender({ ...input, folder: null, parentId: 1 });
    expect(probe.current.form).toEqual({ name: '', color: '#64748b', pinned: false });
    expect(probe.current.errorKey).toBeNull();
  });

  it.each<[string, string, number | null, FolderSaveRecord | 'folder.duplicateName']>([
    ['a sibling name', 'DEVIS', 1, 'folder.duplicateName'],
    ['a name used under another parent', ' Devis ', 3, { name: 'Devis', parentId: 3, color: '#64748b', isPinned: true }],
    ['a new top-level folder', 'Photos', null, { name: 'Photos', parentId: null, color: '#64748b', isPinned: true }],
  ])('creating with %s', async (_case, name, parentId, outcome) => {
    const { records, onSave } = recordingSave<FolderSaveRecord>();
    const probe = await renderHook(useFolderDialogState, { open: true, folder: null, parentId, folders, busy: false, onSave });
    await act(async () => {
      probe.current.setName(name);
      probe.current.setPinned(true);
    });
    await act(() => probe.current.submit());
    if (typeof outcome === 'string') {
      expect(probe.current.errorKey).toBe(outcome);
      expect(records).toEqual([]);
    } else {
      expect(records).toEqual([outcome]);
    }
  });

  it('an edited folder saves its lower-cased colour', async () => {
    const { records, onSave } = recordingSave<FolderSaveRecord>();
    const probe = await renderHook(useFolderDialogState, { open: true, folder: clients, parentId: null, folders, busy: false, onSave });
    await act(() => probe.current.submit());
    expect(records).toEqual([{ folderId: 1, name: 'Clients', color: '#b45309', isPinned: true }]);
  });

  it('nothing is sent while the caller is busy or a save of its own runs', async () => {
    const pending = deferred();
    const { records, onSave } = recordingSave<FolderSaveRecord>(() => pending.promise);
    const input: FolderDialogStateInput = { open: true, folder: devis, parentId: 1, folders, busy: true, onSave };
    const probe = await renderHook(useFolderDialogState, input);
    expect(probe.current.waiting).toBe(true);
    await act(() => probe.current.submit());
    expect(records).toEqual([]);

    await probe.rerender({ ...input, busy: false });
    expect(probe.current.waiting).toBe(false);
    let first!: Promise<void>;
    await act(async () => {
      first = probe.current.submit();
    });
    expect(probe.current.waiting).toBe(true);
    await act(() => probe.current.submit());
    await act(async () => {
      pending.reject(new Error('refused'));
      await first;
    });
    expect(records).toHaveLength(1);
    expect(probe.current.waiting).toBe(false);
    expect(probe.current.form.name).toBe('Devis');
  });
});

describe('tag change state', () => {
  const tags = [tag(1, 'Travail'), tag(2, 'Perso'), tag(3, 'Factures')];

  function harness(answer: (name: string, input: AssignTagsInput) => Promise<void> = async () => {}) {
    const events: string[] = [];
    const calls: [string, AssignTagsInput][] = [];
    const run = async (name: string, input: AssignTagsInput) => {
      calls.push([name, input]);
      await answer(name, input);
      return { requestedItems: input.itemIds.length, changedAssociations: 1, unchangedAssociations: 0 };
    };
    const client: TagChangeClient = {
      assignTags: (input) => run('assign_tags', input),
      removeTags: (input) => run('remove_tags', input),
    };
    const input: EditTagsStateInput = {
      open: true,
      itemIds: [9, 4],
      tags,
      onComplete: () => events.push('complete'),
      onClose: () => events.push('close'),
      client,
    };
    return { events, calls, input };
  }

  it('buttons follow the ticks, and a success completes then closes', async () => {
    const { events, calls, input } = harness();
    const probe = await renderHook(useEditTagsState, input);
    expect(probe.current.enabled).toBe(false);
    await act(async () => {
      probe.current.toggle(3);
      probe.current.toggle(1);
    });
    expect(probe.current.ticked).toEqual([3, 1]);
    expect(probe.current.enabled).toBe(true);
    await act(async () => {
      probe.current.toggle(3);
      probe.current.toggle(1);
    });
    expect(probe.current.enabled).toBe(false);

    await act(async () => {
      probe.current.toggle(2);
      probe.current.toggle(1);
    });
    await act(() => probe.current.change('assign'));
    expect(calls).toEqual([['assign_tags', { itemIds: [9, 4], tagIds: [2, 1] }]]);
    expect(events).toEqual(['complete', 'close']);
  });

  it('a failed removal keeps the dialog, its ticks and shows the message; reopening starts clean', async () => {
    const { events, input } = harness(async () => {
      throw new KorvaneError(failure('Le tag demandé est introuvable.'));
    });
    const probe = await renderHook(useEditTagsState, input);
    await act(async () => probe.current.toggle(2));
    await act(() => probe.current.change('remove'));
    expect(probe.current.error?.message).toBe('Le tag demandé est introuvable.');
    expect(probe.current.ticked).toEqual([2]);
    expect(probe.current.busy).toBe(false);
    expect(probe.current.enabled).toBe(true);
    expect(events).toEqual([]);

    await probe.rerender({ ...input, open: false });
    await probe.rerender({ ...input, open: true });
    expect(probe.current.ticked).toEqual([]);
    expect(probe.current.error).toBeNull();
  });

  it('is busy while the command runs and sends only once', async () => {
    const pending = deferred();
    const { calls, input } = harness(() => pending.promise);
    const probe = await renderHook(useEditTagsState, input);
    await act(async () => probe.current.toggle(1));
    let first!: Promise<void>;
    await act(async () => {
      first = probe.current.change('assign');
    });
    expect(probe.current.busy).toBe(true);
    expect(probe.current.enabled).toBe(false);
    await act(() => probe.current.change('remove'));
    await act(async () => {
      pending.resolve();
      await first;
    });
    expect(calls.map(([name]) => name)).toEqual(['assign_tags']);
    expect(probe.current.busy).toBe(false);
  });

  it('a ticked tag deleted meanwhile is not sent; with no tag left nothing is', async () => {
    const { calls, input } = harness();
    const probe = await renderHook(useEditTagsState, input);
    await act(async () => {
      probe.current.toggle(3);
      probe.current.toggle(2);
    });
    await probe.rerender({ ...input, tags: [tags[0]!, tags[1]!] });
    await act(() => probe.current.change('assign'));
    await probe.rerender({ ...input, tags: [] });
    expect(probe.current.enabled).toBe(false);
    await act(() => probe.current.change('assign'));
    expect(calls).toEqual([['assign_tags', { itemIds: [9, 4], tagIds: [2] }]]);
  });

  it('with no selected item nothing is sent', async () => {
    const { calls, input } = harness();
    const probe = await renderHook(useEditTagsState, { ...input, itemIds: [] });
    await act(async () => probe.current.toggle(1));
    expect(probe.current.enabled).toBe(false);
    await act(() => probe.current.change('assign'));
    expect(calls).toEqual([]);
  });
});
