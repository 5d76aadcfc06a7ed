import { describe, expect, it } from 'vitest';
import { hasMorePages } from './itemListCallbacks';

describe('more pages', () => {
  it.each<[string | null, boolean]>([
    [null, false],
    ['100', true],
    ['', true],
  ])('the cursor %j promises more: %s', (cursor, expected) => {
    expect(hasMorePages(cursor)).toBe(expected);
  });
});
