import { describe, expect, it } from 'vitest';
import { KorvaneError } from '../../bridge';
import {
  canRemovePassword,
  canSavePassword,
  decideSave,
  failureMessage,
  initialPasswordField,
  passwordFieldsShown,
  settlePasswordAction,
  type PasswordTexts,
  type SaveDecision,
} from './passwordModel';

const seven = 'abcdefg';
const eight = 'abcdefgh';
const other8 = 'hgfedcba';
const max = 'x'.repeat(128);
const tooLong = 'x'.repeat(129);
// Four characters outside the Basic Multilingual Plane: 8 UTF-16 units, which is what the field counts.
const astral8 = '😀😀😀😀';

function texts(current: string, next: string, confirmation: string): PasswordTexts {
  return { current, next, confirmation };
}

describe('password dialog fields', () => {
  it.each([
    [true, ['current', 'next', 'confirmation'], 'current'],
    [false, ['next', 'confirmation'], 'next'],
  ] as const)('configured %s shows %j and focuses %s first', (configured, fields, first) => {
    expect(passwordFieldsShown(configured)).toEqual(fields);
    expect(initialPasswordField(configured)).toBe(first);
  });
});

describe('save button', () => {
  it.each([
    // configured, busy, current, new, confirmation, enabled
    [false, false, '', eight, eight, true],
    [false, false, '', seven, eight, false],
    [false, false, '', eight, seven, false],
    [false, false, '', eight, other8, true],
    [false, true, '', eight, eight, false],
    [false, false, '', max, max, true],
    [false, false, '', tooLong, tooLong, false],
    [false, false, '', astral8, astral8, true],
    [true, false, '', eight, eight, false],
    [true, false, seven, eight, eight, false],
    [true, false, eight, eight, eight, true],
    [true, true, eight, eight, eight, false],
  ] as const)('configured %s busy %s (%s / %s / %s): enabled %s', (configured, busy, current, next, confirmation, enabled) => {
    expect(canSavePassword(texts(current, next, confirmation), configured, busy)).toBe(enabled);
  });
});

describe('disable button', () => {
  it.each([
    [eight, '', '', false, true],
    [seven, eight, eight, false, false],
    [eight, seven, 'x', false, true],
    [eight, '', '', true, false],
    [astral8, '', '', false, true],
  ] as const)('current %s with new %s / %s, busy %s: enabled %s', (current, next, confirmation, busy, enabled) => {
    expect(canRemovePassword(texts(current, next, confirmation), busy)).toBe(enabled);
  });
});

describe('submitting the password form', () => {
  it.each<[string, PasswordTexts, boolean, boolean, SaveDecision]>([
    ['a first password', texts('', eight, eight), false, false, { kind: 'save', currentPassword: null, newPassword: eight }],
    [
      'a change sends the current password',
      texts(other8, eight, eight),
      true,
      false,
      { kind: 'save', currentPassword: other8, newPassword: eight },
    ],
    [
      'a current password left in a hidden field is not sent',
      texts(other8, eight, eight),
      false,
      false,
      { kind: 'save', currentPassword: null, newPassword: eight },
    ],
    ['different texts', texts('', eight, other8), false, false, { kind: 'mismatch' }],
    ['texts differing only by a trailing space', texts('', eight, `${eight} `), false, false, { kind: 'mismatch' }],
    ['texts differing only by case', texts('', eight, eight.toUpperCase()), false, false, { kind: 'mismatch' }],
    // Composed and decomposed é look alike but are other bytes for the hash.
    ['differently composed accents', texts('', 'motdepass\u00e9', 'motdepasse\u0301'), false, false, { kind: 'mismatch' }],
    ['Enter while too short', texts('', seven, seven), false, false, { kind: 'blocked' }],
    ['Enter while busy', texts('', eight, eight), false, true, { kind: 'blocked' }],
    ['Enter without the current password', texts('', eight, eight), true, false, { kind: 'blocked' }],
    ['astral characters left to the back end', texts('', astral8, astral8), false, false, { kind: 'save', currentPassword: null, newPassword: astral8 }],
  ])('%s', (_name, form, configured, busy, decision) => {
    expect(decideSave(form, configured, busy)).toEqual(decision);
  });
});

describe('failure message', () => {
  const unknown = 'Une erreur inattendue s’est produite.';
  const wrong = new KorvaneError({
    code: 'invalidPassword',
    message: 'Le mot de passe est incorrect.',
    recoverable: true,
    internalCause: null,
    context: null,
  });
  it.each<[string, unknown, string]>([
    ['the back end’s message', wrong, 'Le mot de passe est incorrect.'],
    ['a plain error’s message', new Error('Le mot de passe doit contenir entre 8 et 128 caractères.'), 'Le mot de passe doit contenir entre 8 et 128 caractères.'],
    ['a thrown string', 'boom', unknown],
    ['a thrown record', { message: 'not an error object' }, unknown],
    ['nothing at all', undefined, unknown],
    ['an error without text', new Error(''), unknown],
  ])('%s', (_name, error, shown) => {
    expect(failureMessage(error, unknown)).toBe(shown);
  });

  it('settles to null on success and to the message on failure, never rejecting', async () => {
    await expect(settlePasswordAction(async () => {}, unknown)).resolves.toBeNull();
    await expect(
      settlePasswordAction(async () => {
        throw wrong;
      }, unknown),
    ).resolves.toBe('Le mot de passe est incorrect.');
    await expect(
      settlePasswordAction(() => {
        throw new Error('thrown before any promise');
      }, unknown),
    ).resolves.toBe('thrown before any promise');
  });
});
