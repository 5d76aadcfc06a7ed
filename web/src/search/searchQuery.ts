// The front end's copy of the search language. The back end parses every query
// itself; this copy exists only so that a chip, which knows nothing but the id
// the back end gave it, can find and remove the token that produced it. Every
// rule here (whitespace set, quoting, prefixes, lower-casing, id hash) must stay
// identical to the back end's parser: tests/data/search_cases.json binds both.

import type { SearchFilter, SearchFilterKind } from '../bridge';

export interface SearchToken {
  /** The token exactly as typed, quotes and backslashes included. */
  raw: string;
  /** The token after quote and escape processing. */
  value: string;
  /** Position in the search text, in UTF-16 code units. */
  offset: number;
  /** Extent in the search text, in UTF-16 code units. */
  length: number;
}

export interface ParsedSearchToken {
  token: SearchToken;
  filter: SearchFilter | null;
}

// Unicode White_Space. Every member is in the BMP, so testing single UTF-16
// code units is exact: a surrogate is never whitespace.
export function isSearchWhitespace(unit: number): boolean {
  return (
    (unit >= 0x09 && unit <= 0x0d) ||
    unit === 0x20 ||
    unit === 0x85 ||
    unit === 0xa0 ||
    unit === 0x1680 ||
    (unit >= 0x2000 && unit <= 0x200a) ||
    unit === 0x2028 ||
    unit === 0x2029 ||
    unit === 0x202f ||
    unit === 0x205f ||
    unit === 0x3000
  );
}

// String.prototype.trim is not usable: it strips U+FEFF and keeps U+0085,
// which the back end treats the other way round.
export function trimSearchWhitespace(text: string): string {
  let begin = 0;
  let end = text.length;
  while (begin < end && isSearchWhitespace(text.charCodeAt(begin))) begin += 1;
  while (end > begin && isSearchWhitespace(text.charCodeAt(end - 1))) end -= 1;
  return text.slice(begin, end);
}

// Walks UTF-16 code units rather than code points: whitespace, quotes and the
// backslash are all BMP characters outside the surrogate range, so a pair is
// never split in a way that changes a token, and offsets come out in the
// units the back end reports.
export function tokenizeSearch(text: string): SearchToken[] {
  const tokens: SearchToken[] = [];
  const end = text.length;
  let i = 0;
  for (;;) {
    while (i < end && isSearchWhitespace(text.charCodeAt(i))) i += 1;
    if (i >= end) break;

    const start = i;
    let value = '';
    let quote: string | null = null;
    while (i < end) {
      const char = text.charAt(i);
      const next = text.charAt(i + 1);
      if (quote === null) {
        if (isSearchWhitespace(text.charCodeAt(i))) break;
        // A quote opens only at the start of a value or right after a colon,
        // so apostrophes inside words (l'été) stay ordinary characters.
        if ((char === '"' || char === "'") && (value === '' || value.endsWith(':'))) {
          quote = char;
        } else {
          value += char;
        }
        i += 1;
      } else if (char === quote) {
        quote = null;
        i += 1;
      } else if (char === '\\' && (next === quote || next === '\\')) {
        value += next;
        i += 2;
      } else {
        value += char;
        i += 1;
      }
    }
    tokens.push({ raw: text.slice(start, i), value, offset: start, length: i - start });
  }
  return tokens;
}

interface Prefix {
  text: string;
  kind: SearchFilterKind;
  negated: boolean;
}

// Order matters: -tag: is tried before tag:.
const valuePrefixes: readonly Prefix[] = [
  { text: '-tag:', kind: 'tag', negated: true },
  { text: 'tag:', kind: 'tag', negated: false },
  { text: 'type:', kind: 'type', negated: false },
  { text: 'path:', kind: 'path', negated: false },
];
const missingPrefix = 'missing:';

// Prefix letters fold in ASCII only, as the back end compares them.
function asciiLower(text: string): string {
  return text.replace(/[A-Z]/g, (letter) => String.fromCharCode(letter.charCodeAt(0) + 32));
}

function hasPrefix(value: string, prefix: string): boolean {
  return value.length >= prefix.length && asciiLower(value.slice(0, prefix.length)) === prefix;
}

interface FilterParts {
  kind: SearchFilterKind;
  value: string;
  negated: boolean;
}

function filterParts(value: string): FilterParts | null {
  for (const prefix of valuePrefixes) {
    if (hasPrefix(value, prefix.text)) {
      const rest = trimSearchWhitespace(value.slice(prefix.text.length));
      return rest === '' ? null : { kind: prefix.kind, value: rest, negated: prefix.negated };
    }
  }
  if (hasPrefix(value, missingPrefix)) {
    const flag = asciiLower(trimSearchWhitespace(value.slice(missingPrefix.length)));
    return flag === 'true' || flag === 'false' ? { kind: 'missing', value: flag, negated: false } : null;
  }
  const term = trimSearchWhitespace(value);
  return term === '' ? null : { kind: 'text', value: term, negated: false };
}

function filterLabel({ kind, value, negated }: FilterParts): string {
  if (kind === 'text') return value;
  return negated ? `-tag:${value}` : `${kind}:${value}`;
}

// Locale-independent full default mapping with Final_Sigma, as the back end's
// ICU call without locale; toLocaleLowerCase would tailor Turkish dotted I.
function lowerForId(value: string): string {
  return value.toLowerCase();
}

const fnvOffsetBasis = 0xcbf29ce484222325n;
const fnvPrime = 0x100000001b3n;
const utf8 = new TextEncoder();

function fnvByte(hash: bigint, byte: number): bigint {
  return BigInt.asUintN(64, (hash ^ BigInt(byte)) * fnvPrime);
}

// Each field goes in as its byte length (8 bytes, little-endian) and then its
// bytes, so no two different field splits hash the same byte sequence.
function fnvField(hash: bigint, bytes: Uint8Array): bigint {
  let h = hash;
  let length = bytes.length;
  for (let k = 0; k < 8; k += 1) {
    h = fnvByte(h, length % 256);
    length = Math.floor(length / 256);
  }
  for (const byte of bytes) h = fnvByte(h, byte);
  return h;
}

/**
 * The id the back end gives the n-th filter (counted from 1) of one kind,
 * negation and lower-cased value. Lone surrogates encode as U+FFFD, the
 * character the back end reads in their place.
 */
export function searchFilterId(kind: SearchFilterKind, value: string, negated: boolean, n: number): string {
  let hash = fnvOffsetBasis;
  hash = fnvField(hash, utf8.encode(kind));
  hash = fnvField(hash, Uint8Array.of(negated ? 1 : 0));
  hash = fnvField(hash, utf8.encode(lowerForId(value)));
  const hex = hash.toString(16).padStart(16, '0');
  return `search-${kind}-${negated ? 'not' : 'is'}-${hex}-${n}`;
}

export function parseSearchQuery(text: string): ParsedSearchToken[] {
  // Repeats of one (kind, negation, lower-cased value) are numbered so that
  // every chip keeps a distinct id.
  const repeats = new Map<string, number>();
  return tokenizeSearch(text).map((token) => {
    const parts = filterParts(token.value);
    if (parts === null) return { token, filter: null };
    const key = `${parts.kind}\u0000${parts.negated ? 1 : 0}\u0000${lowerForId(parts.value)}`;
    const n = (repeats.get(key) ?? 0) + 1;
    repeats.set(key, n);
    const filter: SearchFilter = {
      id: searchFilterId(parts.kind, parts.value, parts.negated, n),
      kind: parts.kind,
      value: parts.value,
      label: filterLabel(parts),
      negated: parts.negated,
    };
    return { token, filter };
  });
}

/**
 * The search text without the token whose filter carries `filterId`. Tokens
 * are rejoined with single spaces, so the spacing is normalised even when no
 * token matches (a chip of an answer older than the text).
 */
export function removeSearchFilter(text: string, filterId: string): string {
  return parseSearchQuery(text)
    .filter(({ filter }) => filter === null || filter.id !== filterId)
    .map(({ token }) => token.raw)
    .join(' ');
}
