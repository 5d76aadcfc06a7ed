// The product mark: a tag crossed by a flowing line, drawn dark on light on a
// 128-unit grid; the theme's korvane-logo class inverts it in the dark theme.
const logoSvg = [
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 128 128" role="img">',
  '<title>Korvane</title>',
  '<desc>Une étiquette traversée par une ligne fluide</desc>',
  // Square end with the hole at the upper left, pointed end at the lower right;
  // the round join of a stroke of the same colour rounds every corner.
  '<path d="M20 20H84L110 110L20 84Z" fill="#18181b" stroke="#18181b" stroke-width="16" stroke-linejoin="round"/>',
  '<circle cx="43" cy="43" r="8" fill="#fdfdfd"/>',
  '<path d="M35 76Q49.5 62 64 76T93 76" fill="none" stroke="#fdfdfd" stroke-width="7" stroke-linecap="round"/>',
  '</svg>',
].join('');

export const logoDataUrl = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(logoSvg)}`;

export interface KorvaneLogoProps {
  /** Width and height in pixels. */
  size: number;
  className?: string;
}

/** Decorative: the product name always stands beside or near it. */
export function KorvaneLogo({ size, className }: KorvaneLogoProps) {
  const classes = className ? `korvane-logo ${className}` : 'korvane-logo';
  return <img className={classes} src={logoDataUrl} width={size} height={size} alt="" draggable={false} />;
}
