import { describe, expect, it } from 'vitest';
import type { ParsedSearch, SearchDiagnostic, SearchFilter } from '../bridge';
import {
  chipRemovalLabel,
  filterChipsView,
  isChipRemovalKey,
  queryWithoutChip,
  type FilterChipsView,
} from './filterChipModel';
import { parseSearchQuery } from './searchQuery';

// Answers as the back end writes them, built from its texts with this copy of
// the parser (the shared table proves the two agree).
const answer = (text: string, diagnostics: SearchDiagnostic[] = []): ParsedSearch => ({
  filters: parseSearchQuery(text).flatMap(({ filter }) => (filter ? [filter] : [])),
  diagnostics,
});

const missingBoolean: SearchDiagnostic = {
  offset: 0,
  length: 11,
  message: 'Le filtre `missing` accepte uniquement `true` ou `false`.',
};
const valueExpected = 'Ce filtre attend une valeur.';

const labels = (view: FilterChipsView | null) =>
  view && { chips: view.chips.map((chip) => chip.label), diagnostic: view.diagnostic };

describe('filterChipsView', () => {
  const cases: Array<[string, ParsedSearch, { chips: string[]; diagnostic: string | null } | null]> = [
    ['an empty answer takes no space', answer(''), null],
    ['plain words alone give no chip and no row', answer('rapport annuel 2024'), null],
    [
      'no chip but a diagnostic shows the row with the message only',
      answer('missing:yes', [missingBoolean]),
      { chips: [], diagnostic: missingBoolean.message },
    ],
    [
      'every kind but text becomes a chip, in the answer’s order',
      answer('rapport tag:Travail -tag:urgent type:pdf path:C:/x missing:TRUE'),
      { chips: ['tag:Travail', '-tag:urgent', 'type:pdf', 'path:C:/x', 'missing:true'], diagnostic: null },
    ],
    ['equal filters give one chip each', answer('tag:abc TAG:ABC'), { chips: ['tag:abc', 'tag:ABC'], diagnostic: null }],
    [
      'only the first diagnostic is shown',
      answer('tag:x missing:yes type:', [
        { ...missingBoolean, offset: 6 },
        { offset: 18, length: 5, message: valueExpected },
      ]),
      { chips: ['tag:x'], diagnostic: missingBoolean.message },
    ],
  ];

  it.each(cases)('%s', (_, parsed, expected) => {
    expect(labels(filterChipsView(parsed))).toEqual(expected);
  });

  it('keeps the back end’s ids on the chips', () => {
    expect(filterChipsView(answer('tag:abc TAG:ABC'))?.chips.map((c) => c.id)).toEqual([
      'search-tag-is-eff180fb6f0286e2-1',
      'search-tag-is-eff180fb6f0286e2-2',
    ]);
  });
});

describe('chip removal', () => {
  const chip = (text: string, index: number): SearchFilter => filterChipsView(answer(text))!.chips[index]!;

  const labelCases: Array<[string, string, string]> = [
    ['a tag', 'tag:abc', 'Retirer le filtre tag:abc'],
    ['a negated tag', '-tag:abc', 'Retirer le filtre -tag:abc'],
    ['a quoted value shows unquoted', 'tag:"deux mots"', 'Retirer le filtre tag:deux mots'],
  ];
  it.each(labelCases)('the button of %s is labelled in French', (_, text, expected) => {
    expect(chipRemovalLabel(chip(text, 0))).toBe(expected);
  });

  const keyCases: Array<[string, boolean]> = [
    ['Backspace', true],
    ['Delete', true],
    ['Enter', false],
    [' ', false],
    ['Escape', false],
    ['backspace', false],
  ];
  it.each(keyCases)('the key %j removes the focused chip: %s', (key, expected) => {
    expect(isChipRemovalKey(key)).toBe(expected);
  });

  const rewriteCases: Array<[string, string, string, number, string]> = [
    ['removes the chip’s token from the current text', 'report tag:x 2024', 'report tag:x 2024', 0, 'report 2024'],
    ['of two equal chips the second removes the second token', 'tag:a b tag:A', 'tag:a b tag:A', 1, 'tag:a b'],
    // The answer lags the typing: the chip's token may be gone from the text.
    ['a chip older than the text only normalises the spacing', 'type:pdf', ' a  b ', 0, 'a b'],
    ['a chip older than the text still finds its token', 'tag:x', 'tag:x  other', 0, 'other'],
  ];
  it.each(rewriteCases)('%s', (_, answeredText, currentText, index, expected) => {
    expect(queryWithoutChip(currentText, chip(answeredText, index))).toBe(expected);
  });
});
