import { describe, expect, it } from 'vitest';
import { visibleText } from './hiddenCharacters';

describe('names with characters that draw nothing or reorder', () => {
  it.each([
    ['a plain name', 'rapport.pdf', 'rapport.pdf'],
    ['an override that turns exe into pdf', 'facture\u202Efdp.exe', 'facture[U+202E]fdp.exe'],
    ['an isolate and its end', 'a\u2067b\u2069', 'a[U+2067]b[U+2069]'],
    ['marks of direction', '\u200Fx\u200E\u061C', '[U+200F]x[U+200E][U+061C]'],
    ['a zero-width space that splits a word', 'urg\u200Bent', 'urg[U+200B]ent'],
    ['a joiner inside Latin letters', 'urg\u200Dent', 'urg[U+200D]ent'],
    ['a byte-order mark and a word joiner', '\uFEFFa\u2060b', '[U+FEFF]a[U+2060]b'],
    ['a joiner of Persian letters', '\u0645\u06CC\u200C\u062E\u0648', '\u0645\u06CC\u200C\u062E\u0648'],
    ['an emoji sequence', '\u{1F468}\u200D\u{1F467}', '\u{1F468}\u200D\u{1F467}'],
    ['a right-to-left name without controls', 'שלום', 'שלום'],
  ])('%s', (_, name, shown) => {
    expect(visibleText(name)).toBe(shown);
  });
});
