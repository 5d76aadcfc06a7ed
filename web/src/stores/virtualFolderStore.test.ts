import { describe, expect, it } from 'vitest';
import type { VirtualFolder } from '../bridge';
import { createVirtualFolderStore } from './virtualFolderStore';
import { failure, folder, held } from './testSupport';

function setup() {
  const listVirtualFolders = held<void, VirtualFolder[]>();
  const store = createVirtualFolderStore({ listVirtualFolders });
  return { store, listVirtualFolders };
}

describe('virtual-folder store', () => {
  it('refresh is loading meanwhile and replaces the list in the back end’s order', async () => {
    const { store, listVirtualFolders } = setup();
    store.setState({ folders: [folder(1)], error: failure('io', 'x').details });
    const refreshing = store.getState().refresh();
    expect(store.getState()).toMatchObject({ isLoading: true, error: null, folders: [folder(1)] });
    listVirtualFolders.calls[0]!.resolve([folder(3), folder(2, 3)]);
    await refreshing;
    expect(store.getState()).toMatchObject({ folders: [folder(3), folder(2, 3)], isLoading: false, error: null });
  });

  it('a failed refresh keeps the list, stores the normalised error and rethrows', async () => {
    const { store, listVirtualFolders } = setup();
    store.setState({ folders: [folder(1)] });
    const refreshing = store.getState().refresh();
    const refusal = failure('databaseBusy', 'Dossiers indisponibles.');
    listVirtualFolders.calls[0]!.reject(refusal);
    await expect(refreshing).rejects.toBe(refusal);
    expect(store.getState()).toMatchObject({ folders: [folder(1)], isLoading: false, error: refusal.details });
  });

  it('clear returns to the start values and voids a refresh under way', async () => {
    const { store, listVirtualFolders } = setup();
    store.setState({ folders: [folder(1)] });
    const refreshing = store.getState().refresh();
    store.getState().clear();
    listVirtualFolders.calls[0]!.resolve([folder(7)]);
    await refreshing;
    expect(store.getState()).toMatchObject({ folders: [], isLoading: false, error: null });
  });

  it.each([
    { order: [0, 1], name: 'in order' },
    { order: [1, 0], name: 'out of order' },
  ])('overlapping refreshes answered $name: the latest started wins and owns the loading flag', async ({ order }) => {
    const { store, listVirtualFolders } = setup();
    const runs = [store.getState().refresh(), store.getState().refresh()];
    let latestAnswered = false;
    for (const index of order) {
      listVirtualFolders.calls[index]!.resolve([folder(10 + index)]);
      await runs[index];
      latestAnswered ||= index === 1;
      expect(store.getState().isLoading).toBe(!latestAnswered);
    }
    expect(store.getState().folders).toEqual([folder(11)]);
  });
});
