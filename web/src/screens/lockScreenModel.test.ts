import { describe, expect, it } from 'vitest';
import { canSubmitUnlock, submitUnlock } from './lockScreenModel';

describe('unlock button', () => {
  const cases: Array<[string, string, boolean, boolean]> = [
    ['empty field', '', false, false],
    ['seven characters', '1234567', false, false],
    ['eight characters', '12345678', false, true],
    ['eight characters while busy', '12345678', true, false],
    ['128 characters', 'x'.repeat(128), false, true],
    // Four characters outside the Basic Multilingual Plane are eight code units:
    // the screen lets them through and the back end answers with its length rule.
    ['four astral characters', '😀😀😀😀', false, true],
    ['seven code units with an astral character', '😀12345', false, false],
  ];
  it.each(cases)('%s', (_name, password, busy, enabled) => {
    expect(canSubmitUnlock(password, busy)).toBe(enabled);
  });
});

describe('unlock submission', () => {
  const cases: Array<[string, string, boolean, 'resolve' | 'reject', string[]]> = [
    ['too short: nothing happens', '1234567', false, 'resolve', []],
    ['busy: nothing happens', 'correct horse', true, 'resolve', []],
    ['success empties the field after the unlock', 'correct horse', false, 'resolve', ['unlock correct horse', 'clear']],
    ['failure empties the field too', 'wrong password', false, 'reject', ['unlock wrong password', 'clear']],
  ];
  it.each(cases)('%s', async (_name, password, busy, outcome, expected) => {
    const log: string[] = [];
    const onUnlock = async (value: string) => {
      log.push(`unlock ${value}`);
      await Promise.resolve();
      if (outcome === 'reject') throw new Error('refused');
    };
    const attempt = submitUnlock(password, busy, onUnlock, () => log.push('clear'));
    if (outcome === 'reject') await expect(attempt).rejects.toThrow('refused');
    else await expect(attempt).resolves.toBe(expected.length > 0);
    expect(log).toEqual(expected);
  });
});
