import { describe, expect, it } from 'vitest';
import { KorvaneError, normalizeError } from './errors';
import type { NormalizedError } from './types';

const record = (overrides: Partial<NormalizedError>): NormalizedError => ({
  code: 'unknown',
  message: 'An unexpected error occurred.',
  recoverable: true,
  internalCause: null,
  context: null,
  ...overrides,
});

const offline = {
  code: 'volumeOffline',
  message: 'Le volume n’est pas disponible.',
  recoverable: true,
  internalCause: 'lstat: ENOENT',
  context: { displayPath: 'D:\\Photos', volume: 3, online: false, missing: null, paths: ['a', 'b'] },
};

const cases: Array<[string, unknown, NormalizedError]> = [
  [
    'a back-end record keeps its fields and loses the non-flat context members',
    offline,
    record({
      code: 'volumeOffline',
      message: 'Le volume n’est pas disponible.',
      internalCause: 'lstat: ENOENT',
      context: { displayPath: 'D:\\Photos', volume: 3, online: false, missing: null },
    }),
  ],
  [
    'a code outside the known list becomes unknown and keeps its message',
    { code: 'diskOnFire', message: 'Le disque brûle.', recoverable: false },
    record({ message: 'Le disque brûle.', recoverable: false }),
  ],
  [
    'a bare text from the shell becomes the message',
    'invalid args `input` for command `get_item`: missing field `itemId`',
    record({ message: 'invalid args `input` for command `get_item`: missing field `itemId`' }),
  ],
  [
    'a record wrapped under `error` is read from the inner object',
    { error: { code: 'notFound', message: 'L’élément demandé n’existe plus dans la bibliothèque.' }, code: 'io' },
    record({ code: 'notFound', message: 'L’élément demandé n’existe plus dans la bibliothèque.' }),
  ],
  ['an empty object gets every fallback', {}, record({})],
  ['null gets every fallback', null, record({})],
  ['undefined gets every fallback', undefined, record({})],
  ['a number is not a message', 42, record({})],
  [
    'an `error` member that is not an object leaves the outer value as the source',
    { error: 'boom', code: 'io', message: 'Échec.' },
    record({ code: 'io', message: 'Échec.' }),
  ],
  [
    'ill-typed members fall back one by one',
    { code: 7, message: { fr: 'x' }, recoverable: 'yes', internalCause: 12, context: 'ctx' },
    record({}),
  ],
  [
    'a context made only of objects and lists becomes null',
    { code: 'io', message: 'Échec.', context: { nested: { a: 1 }, list: [1, 2] } },
    record({ code: 'io', message: 'Échec.' }),
  ],
  [
    'a context that is a list becomes null',
    { code: 'io', message: 'Échec.', context: ['field'] },
    record({ code: 'io', message: 'Échec.' }),
  ],
  [
    'a script error keeps its own message and nothing else',
    Object.assign(new TypeError('window.__KORVANE__ is undefined'), { code: 'io', recoverable: false }),
    record({ message: 'window.__KORVANE__ is undefined' }),
  ],
];

describe('normalizeError', () => {
  it.each(cases)('%s', (_name, thrown, expected) => {
    expect(normalizeError(thrown)).toStrictEqual(expected);
  });

  it('keeps the context members in their own order', () => {
    const normalized = normalizeError({ code: 'io', message: 'm', context: { z: 1, list: [], a: 'x', m: true } });
    expect(Object.keys(normalized.context ?? {})).toEqual(['z', 'a', 'm']);
  });

  it('returns the record of a KorvaneError unchanged, without wrapping it again', () => {
    const details = normalizeError(offline);
    const error = new KorvaneError(details);
    expect(error.name).toBe('KorvaneError');
    expect(error.message).toBe(details.message);
    expect(error).toBeInstanceOf(Error);
    expect(normalizeError(error)).toBe(details);
  });
});
