import { afterEach, describe, expect, it } from 'vitest';
import type { ItemVisualInfo, ItemVisualsInput, LibraryItem } from '../bridge';
import { renderHook, settle, type HookProbe } from '../i18n/renderHook.testing';
import { libraryItem } from './itemFixtures.testing';
import {
  thumbnailKey,
  useItemVisuals,
  VISUAL_BATCH_LIMIT,
  visualRequestIds,
  type ItemVisualsOptions,
  type VisualMap,
} from './thumbnails';

describe('thumbnailKey', () => {
  const a = libraryItem({ id: 12, modifiedAt: 100 });
  const b = libraryItem({ id: 7, modifiedAt: null });
  it.each([
    ['ids and times in list order', [a, b], '12:100|7:-'],
    ['reordering changes it', [b, a], '7:-|12:100'],
    ['no items', [], ''],
    ['a modified file changes it', [{ ...a, modifiedAt: 101 }, b], '12:101|7:-'],
  ])('%s', (_, items, key) => {
    expect(thumbnailKey(items)).toBe(key);
  });

  it('ignores what does not change a picture', () => {
    const renamed: LibraryItem = { ...a, name: 'autre.pdf', isFavorite: true };
    expect(thumbnailKey([renamed])).toBe(thumbnailKey([a]));
  });
});

describe('visualRequestIds', () => {
  it('asks for the first 250 of 300 listed items, in order', () => {
    const items = Array.from({ length: 300 }, (_, index) => libraryItem({ id: 1000 - index }));
    const ids = visualRequestIds(items);
    expect(ids).toHaveLength(250);
    expect([ids[0], ids[249]]).toEqual([1000, 751]);
  });
});

// A back end whose answers the test releases one by one.
function deferredClient() {
  const calls: Array<{ input: ItemVisualsInput; resolve: (v: ItemVisualInfo[]) => void; reject: (e: unknown) => void }> = [];
  const client = {
    getItemVisuals: (input: ItemVisualsInput) =>
      new Promise<ItemVisualInfo[]>((resolve, reject) => calls.push({ input, resolve, reject })),
  };
  return { client, calls };
}

const visual = (itemId: number): ItemVisualInfo => ({ itemId, dataUrl: `data:image/png;base64,${itemId}`, kind: 'thumbnail' });
const ids = (map: VisualMap) => [...map.keys()];

describe('useItemVisuals', () => {
  let probe: HookProbe<{ items: LibraryItem[] }, VisualMap> | null = null;
  afterEach(async () => {
    await probe?.unmount();
    probe = null;
  });

  async function mount(items: LibraryItem[], options: ItemVisualsOptions) {
    probe = await renderHook(({ items: listed }: { items: LibraryItem[] }) => useItemVisuals(listed, options), { items });
    return probe;
  }

  it('outside the shell makes no request and shows no pictures', async () => {
    const { client, calls } = deferredClient();
    const hook = await mount([libraryItem({ id: 1 })], { client, insideShell: () => false });
    expect(calls).toHaveLength(0);
    expect(hook.current.size).toBe(0);
  });

  it('keys the answer by item and asks again only when the key changes', async () => {
    const { client, calls } = deferredClient();
    const first = [libraryItem({ id: 1 }), libraryItem({ id: 2 })];
    const hook = await mount(first, { client, insideShell: () => true });
    expect(calls.map((call) => call.input)).toEqual([{ itemIds: [1, 2] }]);
    await settle(() => calls[0]?.resolve([visual(2)]));
    expect(ids(hook.current)).toEqual([2]);

    // Same items in new objects (a re-render, a tag change): no new request.
    await hook.rerender({ items: first.map((item) => ({ ...item, tags: [] })) });
    expect(calls).toHaveLength(1);

    await hook.rerender({ items: [...first, libraryItem({ id: 3 })] });
    expect(calls).toHaveLength(2);
    // The previous pictures stay until the answer arrives.
    expect(ids(hook.current)).toEqual([2]);
  });

  it('asks nothing more for items listed after the ones the back end pictures', async () => {
    const { client, calls } = deferredClient();
    const batch = Array.from({ length: VISUAL_BATCH_LIMIT }, (_, index) => libraryItem({ id: index + 1 }));
    const hook = await mount(batch, { client, insideShell: () => true });
    await hook.rerender({ items: [...batch, libraryItem({ id: 9999 })] });
    expect(calls).toHaveLength(1);
    await hook.rerender({ items: [libraryItem({ id: 9999 }), ...batch] });
    expect(calls).toHaveLength(2);
  });

  it('a new answer keeps the object of each unchanged picture and takes the changed ones', async () => {
    const { client, calls } = deferredClient();
    const hook = await mount([libraryItem({ id: 1 }), libraryItem({ id: 2 })], { client, insideShell: () => true });
    await settle(() => calls[0]?.resolve([visual(1), visual(2)]));
    const [one, two] = [hook.current.get(1), hook.current.get(2)];

    await hook.rerender({ items: [libraryItem({ id: 1 }), libraryItem({ id: 2, modifiedAt: 9 }), libraryItem({ id: 3 })] });
    expect(calls[1]?.input).toEqual({ itemIds: [2, 3] });
    const redrawn = { ...visual(2), dataUrl: 'data:image/png;base64,new' };
    await settle(() => calls[1]?.resolve([visual(1), redrawn, visual(3)]));
    expect(hook.current.get(1)).toBe(one);
    expect(hook.current.get(2)).not.toBe(two);
    expect(hook.current.get(2)).toEqual(redrawn);
    expect(ids(hook.current)).toEqual([1, 2, 3]);
  });

  it('each "Charger la suite" asks only for the rows that have no picture yet', async () => {
    const { client, calls } = deferredClient();
    const listed = Array.from({ length: 300 }, (_, index) => libraryItem({ id: index + 1 }));
    const hook = await mount(listed.slice(0, 100), { client, insideShell: () => true });
    await settle(() => calls[0]?.resolve(calls[0].input.itemIds.map(visual)));
    await hook.rerender({ items: listed.slice(0, 200) });
    await settle(() => calls[1]?.resolve(calls[1].input.itemIds.map(visual)));
    await hook.rerender({ items: listed });
    await settle(() => calls[2]?.resolve(calls[2].input.itemIds.filter((id) => id % 2 === 0).map(visual)));
    const asked = calls.map((call) => call.input.itemIds);
    expect(asked.map((page) => [page.length, page[0], page.at(-1)])).toEqual([
      [100, 1, 100],
      [100, 101, 200],
      [50, 201, 250],
    ]);
    expect(hook.current.size).toBe(225);
    expect(hook.current.has(201)).toBe(false);

    // Reordered rows, and items the back end left out, are not asked again.
    await hook.rerender({ items: [...listed].reverse().slice(50) });
    expect(calls).toHaveLength(3);
    expect(hook.current.size).toBe(225);

    // A modified file is asked again; a row no longer listed loses its picture.
    await hook.rerender({ items: [libraryItem({ id: 7, modifiedAt: 99 }), ...listed.slice(1, 200)] });
    expect(calls[3]?.input).toEqual({ itemIds: [7] });
    const redrawn = { ...visual(7), dataUrl: 'data:image/png;base64,new' };
    await settle(() => calls[3]?.resolve([redrawn]));
    expect(hook.current.get(7)).toEqual(redrawn);
    expect(hook.current.has(1)).toBe(false);
    expect(hook.current.size).toBe(199);
  });

  it('an answer superseded by a newer key spares asking its items again', async () => {
    const { client, calls } = deferredClient();
    const hook = await mount([libraryItem({ id: 1 })], { client, insideShell: () => true });
    await hook.rerender({ items: [libraryItem({ id: 1 }), libraryItem({ id: 2 })] });
    await settle(() => calls[0]?.resolve([visual(1)]));
    expect(hook.current.size).toBe(0);
    await settle(() => calls[1]?.resolve([visual(1), visual(2)]));
    await hook.rerender({ items: [libraryItem({ id: 2 }), libraryItem({ id: 1 })] });
    expect(calls).toHaveLength(2);
    expect(ids(hook.current).sort()).toEqual([1, 2]);
  });

  it('drops an answer superseded by a newer key', async () => {
    const { client, calls } = deferredClient();
    const hook = await mount([libraryItem({ id: 1 })], { client, insideShell: () => true });
    await hook.rerender({ items: [libraryItem({ id: 5 })] });
    await settle(() => calls[1]?.resolve([visual(5)]));
    await settle(() => calls[0]?.resolve([visual(1)]));
    expect(ids(hook.current)).toEqual([5]);
  });

  it('a failure or an emptied list clears the pictures', async () => {
    const { client, calls } = deferredClient();
    const hook = await mount([libraryItem({ id: 1 })], { client, insideShell: () => true });
    await settle(() => calls[0]?.resolve([visual(1)]));
    await hook.rerender({ items: [libraryItem({ id: 1, modifiedAt: 5 })] });
    await settle(() => calls[1]?.reject(new Error('offline')));
    expect(hook.current.size).toBe(0);

    await hook.rerender({ items: [libraryItem({ id: 2 })] });
    await settle(() => calls[2]?.resolve([visual(2)]));
    await hook.rerender({ items: [] });
    expect(calls).toHaveLength(3);
    expect(hook.current.size).toBe(0);
  });
});
