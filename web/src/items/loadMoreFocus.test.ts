import { describe, expect, it } from 'vitest';
import { loadMoreOutcome, type LoadMoreOutcome } from './loadMoreFocus';

const rows = (...ids: number[]) => ids.map((id) => ({ id }));

describe('the focus after loading more rows', () => {
  const pending = { listed: 2, firstId: 10 };
  it.each<[string, { id: number }[], boolean, LoadMoreOutcome]>([
    ['the page is still loading', rows(10, 11), true, { kind: 'wait' }],
    ['the page came: the first new row, and how many', rows(10, 11, 12, 13, 14), false, { kind: 'focus', id: 12, added: 3 }],
    ['rows came while the flag still says loading', rows(10, 11, 12), true, { kind: 'focus', id: 12, added: 1 }],
    ['the load ended with nothing new', rows(10, 11), false, { kind: 'drop' }],
    ['the list was replaced by another query', rows(30, 31, 32), false, { kind: 'drop' }],
    ['the list emptied', rows(), true, { kind: 'drop' }],
  ])('%s', (_, items, loading, expected) => {
    expect(loadMoreOutcome(pending, items, loading)).toEqual(expected);
  });
});
