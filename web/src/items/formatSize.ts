// Units stay French in both languages; only the number follows the host locale.
const sizeUnits = ['Ko', 'Mo', 'Go', 'To'] as const;

const formatters = new Map<string, Intl.NumberFormat>();

function numberFormat(locale: string | undefined): Intl.NumberFormat {
  const cacheKey = locale ?? '';
  let format = formatters.get(cacheKey);
  if (!format) {
    format = new Intl.NumberFormat(locale, { useGrouping: true, maximumFractionDigits: 1 });
    formatters.set(cacheKey, format);
  }
  return format;
}

/**
 * A byte count as the rows show it, or null when there is none. The unit is
 * chosen before rounding, so 1,048,575 bytes read "1 024 Ko", never "1 Mo".
 * `locale` is for tests; the page leaves it out and gets the host's format.
 */
export function formatSize(bytes: number | null | undefined, locale?: string): string | null {
  if (bytes === null || bytes === undefined || !Number.isFinite(bytes)) return null;
  if (bytes < 1024) return `${bytes} o`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < sizeUnits.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${numberFormat(locale).format(value)} ${sizeUnits[unit]}`;
}
