import { describe, expect, it } from 'vitest';
import { formatSize } from './formatSize';

// Intl writes French grouping with a narrow no-break space.
const nnbsp = '\u202f';

describe('formatSize', () => {
  const cases: Array<[string, number | null, string, string | null]> = [
    ['no size shows nothing', null, 'fr-FR', null],
    ['zero is a byte count', 0, 'fr-FR', '0 o'],
    ['bytes are not grouped', 1023, 'en-US', '1023 o'],
    ['1024 is one kilo', 1024, 'fr-FR', '1 Ko'],
    ['a French host writes a decimal comma', 1536, 'fr-FR', '1,5 Ko'],
    ['an English host writes a decimal point', 1536, 'en-US', '1.5 Ko'],
    ['one fractional digit at most, rounded', 1024 + 1024 * 0.26, 'en-US', '1.3 Ko'],
    ['no trailing zero', 10 * 1024, 'en-US', '10 Ko'],
    ['the unit is chosen before rounding (French grouping)', 1_048_575, 'fr-FR', `1${nnbsp}024 Ko`],
    ['the unit is chosen before rounding (English grouping)', 1_048_575, 'en-US', '1,024 Ko'],
    ['one mebi is one Mo', 1_048_576, 'fr-FR', '1 Mo'],
    ['gigas', 5 * 1024 ** 3, 'en-US', '5 Go'],
    ['the last unit keeps growing', 1024 ** 5, 'en-US', '1,024 To'],
    ['units stay French on an English host', 3 * 1024 ** 4, 'en-US', '3 To'],
  ];

  it.each(cases)('%s', (_, bytes, locale, expected) => {
    expect(formatSize(bytes, locale)).toBe(expected);
  });

  it('uses the host locale when none is given', () => {
    const expected = `${new Intl.NumberFormat(undefined, { maximumFractionDigits: 1 }).format(1.5)} Ko`;
    expect(formatSize(1536)).toBe(expected);
  });
});
