import { describe, expect, it } from 'vitest';
import { confirmButtonClass, isBackdropPress, shownDescription } from './dialogModel';

describe('backdrop presses', () => {
  const backdrop = { name: 'backdrop' } as unknown as EventTarget;
  const panel = { name: 'panel' } as unknown as EventTarget;
  it.each([
    ['a press that starts on the backdrop closes, wherever it is released', backdrop, true],
    ['a press that starts inside the panel does not', panel, false],
    ['an event without a target does not', null, false],
  ])('%s', (_case, target, expected) => {
    expect(isBackdropPress(target, backdrop)).toBe(expected);
  });
});

describe('frame description', () => {
  it.each([
    [undefined, null],
    ['', null],
    ['Les fichiers restent sur le disque.', 'Les fichiers restent sur le disque.'],
  ])('%j shows %j', (description, expected) => {
    expect(shownDescription(description)).toBe(expected);
  });
});

describe('confirm button colours', () => {
  it.each([
    ['danger', 'is-danger'],
    ['primary', 'is-primary'],
  ] as const)('tone %s', (tone, toneClass) => {
    expect(confirmButtonClass(tone).split(' ')).toEqual(['confirm-dialog-button', 'confirm-dialog-confirm', toneClass]);
  });
});
