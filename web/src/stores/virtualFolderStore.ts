import { create } from 'zustand';
import { ipcClient, normalizeError } from '../bridge';
import type { IpcClient, NormalizedError, VirtualFolder } from '../bridge';

export interface VirtualFolderState {
  /** In the back end's order. */
  folders: VirtualFolder[];
  isLoading: boolean;
  error: NormalizedError | null;
  /** A failure is kept and rethrown to the caller, which raises the notice. */
  refresh: () => Promise<void>;
  clear: () => void;
}

export type VirtualFolderClient = Pick<IpcClient, 'listVirtualFolders'>;

export function createVirtualFolderStore(client: VirtualFolderClient = ipcClient) {
  // Only the latest refresh may touch the state, and `clear` (on lock) voids
  // every refresh under way, so a late answer cannot refill a locked screen
  // nor end the loading flag of a newer refresh.
  let generation = 0;

  return create<VirtualFolderState>()((set) => ({
    folders: [],
    isLoading: false,
    error: null,

    refresh: async () => {
      const ticket = ++generation;
      set({ isLoading: true, error: null });
      try {
        const folders = await client.listVirtualFolders();
        if (ticket === generation) set({ folders, isLoading: false });
      } catch (error) {
        if (ticket === generation) set({ error: normalizeError(error), isLoading: false });
        throw error;
      }
    },

    clear: () => {
      generation += 1;
      set({ folders: [], isLoading: false, error: null });
    },
  }));
}

export type VirtualFolderStore = ReturnType<typeof createVirtualFolderStore>;

export const virtualFolderStore: VirtualFolderStore = createVirtualFolderStore();
export const useVirtualFolderStore = virtualFolderStore;
