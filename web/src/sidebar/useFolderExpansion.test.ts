import { describe, expect, it } from 'vitest';
import type { VirtualFolder } from '../bridge';
import { renderHook, settle } from '../i18n/renderHook.testing';
import { folder } from './fixtures.testing';
import { useFolderExpansion } from './useFolderExpansion';

const openIds = (set: ReadonlySet<number>) => [...set].sort((a, b) => a - b);

describe('useFolderExpansion', () => {
  const first: VirtualFolder[] = [folder(1, null, 'p', { childCount: 2 }), folder(2, 1, 'a'), folder(3, 1, 'b')];

  it('draws the first list already open, and opens the parent of a folder created later', async () => {
    const probe = await renderHook(useFolderExpansion, [] as VirtualFolder[]);
    expect(openIds(probe.current.expanded)).toEqual([]);
    const before = probe.history.length;
    await probe.rerender(first);
    // Every value handed out for this list, not just the last, is open.
    const drawn = probe.history.slice(before).map((value) => openIds(value.expanded));
    expect(drawn.length).toBeGreaterThan(0);
    expect(drawn).toEqual(drawn.map(() => [1]));
    await probe.rerender([...first.slice(0, 2), folder(3, 1, 'b', { childCount: 1 }), folder(4, 3, 'c')]);
    expect([openIds(probe.current.expanded), probe.current.created]).toEqual([[1, 3], 4]);
    await settle(() => probe.current.toggle(3));
    expect(openIds(probe.current.expanded)).toEqual([1]);
    await probe.unmount();
  });

  it('forgets a folder that leaves the list and starts afresh when mounted again', async () => {
    const probe = await renderHook(useFolderExpansion, first);
    expect(openIds(probe.current.expanded)).toEqual([1]);
    await probe.rerender([folder(3, null, 'b')]);
    expect(openIds(probe.current.expanded)).toEqual([]);
    await probe.rerender(first);
    expect(openIds(probe.current.expanded)).toEqual([]);
    await probe.unmount();

    const again = await renderHook(useFolderExpansion, first);
    expect(openIds(again.current.expanded)).toEqual([1]);
    await again.unmount();
  });

  it('keeps a toggle across a list that only changes identity', async () => {
    const probe = await renderHook(useFolderExpansion, first);
    await settle(() => probe.current.toggle(1));
    await probe.rerender([...first]);
    expect(openIds(probe.current.expanded)).toEqual([]);
    await probe.unmount();
  });
});
