import { describe, expect, it } from 'vitest';
import type { SearchDiagnostic, SearchFilter } from '../bridge';
import sharedTable from '../../../tests/data/search_cases.json';
import {
  parseSearchQuery,
  removeSearchFilter,
  searchFilterId,
  tokenizeSearch,
  trimSearchWhitespace,
  type SearchToken,
} from './searchQuery';

// The back end's own table: what it answers for each text is what this copy
// must rebuild, id for id.
interface SharedCase {
  name: string;
  text: string;
  filters: SearchFilter[];
  diagnostics: SearchDiagnostic[];
}
const sharedCases = (sharedTable as { cases: SharedCase[] }).cases;

const unclosedQuote = 'Guillemet non fermé.';

const filtersOf = (text: string) => parseSearchQuery(text).flatMap(({ filter }) => (filter ? [filter] : []));
const withoutId = ({ kind, value, label, negated }: SearchFilter) => ({ kind, value, label, negated });

describe('the shared table of search cases', () => {
  it('holds enough cases to be worth walking', () => {
    expect(sharedCases.length).toBeGreaterThanOrEqual(50);
  });

  it.each(sharedCases.map((c) => [c.name, c] as const))('%s: filters equal the back end’s', (_, c) => {
    expect(filtersOf(c.text)).toEqual(c.filters);
  });

  // The front end reports no diagnostics, but the back end's spans show where
  // it cut the tokens, so they check the front end's offsets in UTF-16 units.
  it.each(sharedCases.filter((c) => c.diagnostics.length > 0).map((c) => [c.name, c] as const))(
    '%s: tokens sit where the back end’s diagnostics point',
    (_, c) => {
      const parsed = parseSearchQuery(c.text);
      for (const diagnostic of c.diagnostics) {
        if (diagnostic.message === unclosedQuote) {
          // From the opening quote to the end of the text, inside the last token.
          const last = parsed.at(-1)?.token;
          expect(last).toBeDefined();
          expect(diagnostic.offset + diagnostic.length).toBe(c.text.length);
          expect(last!.offset + last!.length).toBe(c.text.length);
          expect(last!.offset).toBeLessThanOrEqual(diagnostic.offset);
          expect(`'"`).toContain(c.text[diagnostic.offset]);
        } else {
          // A token that gave no filter, spanned exactly.
          const spans = parsed
            .filter(({ filter }) => filter === null)
            .map(({ token }) => ({ offset: token.offset, length: token.length }));
          expect(spans).toContainEqual({ offset: diagnostic.offset, length: diagnostic.length });
        }
      }
    },
  );

  // Removing any one filter must leave every other token as it was, so that
  // the rewritten text asks the back end for the same remaining filters.
  it.each(sharedCases.filter((c) => c.filters.length > 0).map((c) => [c.name, c] as const))(
    '%s: removing each filter leaves exactly the others',
    (_, c) => {
      const parsed = parseSearchQuery(c.text);
      c.filters.forEach((removed, index) => {
        const rewritten = removeSearchFilter(c.text, removed.id);
        const keptRaws = parsed.filter(({ filter }) => filter?.id !== removed.id).map(({ token }) => token.raw);
        expect(keptRaws).toHaveLength(parsed.length - 1);
        expect(tokenizeSearch(rewritten).map((token) => token.raw)).toEqual(keptRaws);
        const keptFilters = c.filters.filter((_, k) => k !== index).map(withoutId);
        expect(filtersOf(rewritten).map(withoutId)).toEqual(keptFilters);
      });
    },
  );
});

describe('tokenizeSearch', () => {
  const token = (raw: string, value: string, offset: number, length = raw.length): SearchToken => ({
    raw,
    value,
    offset,
    length,
  });

  const cases: Array<[string, string, SearchToken[]]> = [
    ['nothing but whitespace gives no token', ' \t\u3000 ', []],
    ['runs of whitespace separate and are not kept', '  ab \u00a0 cd ', [token('ab', 'ab', 2), token('cd', 'cd', 7)]],
    ['an emoji counts two units', '📁 tag:', [token('📁', '📁', 0, 2), token('tag:', 'tag:', 3)]],
    [
      'quotes are kept in raw and dropped from value',
      `tag:"a b" x`,
      [token('tag:"a b"', 'tag:a b', 0), token('x', 'x', 10)],
    ],
    ['a quote inside a word is ordinary', 'a"b"', [token('a"b"', 'a"b"', 0)]],
    ['an unclosed quote runs to the end, spaces included', 'tag:"a b   c', [token('tag:"a b   c', 'tag:a b   c', 0)]],
    [
      'inside double quotes a backslash escapes only the quote and itself',
      String.raw`"a\"b" "c\\d" "e\zf"`,
      [
        token(String.raw`"a\"b"`, 'a"b', 0),
        token(String.raw`"c\\d"`, String.raw`c\d`, 7),
        token(String.raw`"e\zf"`, String.raw`e\zf`, 14),
      ],
    ],
    [
      'a backslash outside quotes is ordinary',
      String.raw`path:C:\Users`,
      [token(String.raw`path:C:\Users`, String.raw`path:C:\Users`, 0)],
    ],
    ['a backslash ending an open quote is kept', "'ab\\", [token("'ab\\", 'ab\\', 0)]],
  ];

  it.each(cases)('%s', (_, text, expected) => {
    expect(tokenizeSearch(text)).toEqual(expected);
  });
});

describe('trimSearchWhitespace', () => {
  const cases: Array<[string, string, string]> = [
    ['trims the back end’s whitespace set, next line included', '\u0085\u2003 x y\u3000\u2029', 'x y'],
    ['keeps the byte-order mark, which is not whitespace', '\ufeffx\ufeff', '\ufeffx\ufeff'],
    ['keeps the zero-width space', '\u200bx', '\u200bx'],
    ['empties a text of whitespace only', '\t\n ', ''],
  ];

  it.each(cases)('%s', (_, text, expected) => {
    expect(trimSearchWhitespace(text)).toBe(expected);
  });
});

describe('searchFilterId', () => {
  const cases: Array<[string, Parameters<typeof searchFilterId>, string]> = [
    ['a first tag', ['tag', 'abc', false, 1], 'search-tag-is-eff180fb6f0286e2-1'],
    ['a repeat differing in case shares the hash', ['tag', 'ABC', false, 2], 'search-tag-is-eff180fb6f0286e2-2'],
    ['negation changes the hash and the word', ['tag', 'abc', true, 1], 'search-tag-not-34de816855834e9f-1'],
    ['leading zeros of the hash are written', ['text', 'v27000', false, 1], 'search-text-is-0046119d832e256c-1'],
    ['the number is plain decimal', ['text', 'v27000', false, 12], 'search-text-is-0046119d832e256c-12'],
  ];

  it.each(cases)('%s', (_, args, expected) => {
    expect(searchFilterId(...args)).toBe(expected);
  });

  it('hashes a lone surrogate as the replacement character the back end reads', () => {
    expect(searchFilterId('text', 'a\ud800', false, 1)).toBe(searchFilterId('text', 'a\ufffd', false, 1));
  });
});

describe('removeSearchFilter', () => {
  const idOf = (text: string, index: number) => filtersOf(text)[index]!.id;
  const absentId = 'search-tag-is-eff180fb6f0286e2-1';

  const cases: Array<[string, string, (text: string) => string, string]> = [
    [
      'a quoted tag between words and extra spaces leaves the words one space apart',
      '  report   tag:"deux mots"   2024  ',
      (text) => idOf(text, 1),
      'report 2024',
    ],
    ['of two equal filters the second goes alone', 'tag:a x tag:a', (text) => idOf(text, 2), 'tag:a x'],
    ['of two equal filters the first goes alone', 'tag:a x tag:a', (text) => idOf(text, 0), 'x tag:a'],
    [
      'the other tokens keep their quotes and escapes',
      `'a b'  tag:x\t"c\\"d"`,
      (text) => idOf(text, 1),
      `'a b' "c\\"d"`,
    ],
    ['tokens that gave no filter stay', 'tag: missing:yes tag:x', (text) => idOf(text, 0), 'tag: missing:yes'],
    ['an id no longer in the text only normalises the spacing', ' a\n\nb  ', () => absentId, 'a b'],
    ['an empty text stays empty', '', () => absentId, ''],
    ['a last filter removed leaves an empty text', '  tag:abc  ', (text) => idOf(text, 0), ''],
  ];

  it.each(cases)('%s', (_, text, pickId, expected) => {
    expect(removeSearchFilter(text, pickId(text))).toBe(expected);
  });
});
