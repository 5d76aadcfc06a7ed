// Characters that draw nothing or change the direction of what follows: a
// name holding them can read as another ("facture\u202Efdp.exe" reads
// "factureexe.pdf"), so they are shown as their code point instead.
const HIDDEN = /[\u00AD\u034F\u061C\u115F\u1160\u17B4\u17B5\u180B-\u180F\u200B-\u200F\u202A-\u202E\u2060-\u206F\u3164\uFEFF\uFFA0\uFFF0-\uFFF8]/gu;

export interface NamePiece {
  text: string;
  hidden: boolean;
  /** "U+202E" for a hidden character. */
  code: string;
}

export function codePointLabel(character: string): string {
  const code = character.codePointAt(0) ?? 0;
  return `U+${code.toString(16).toUpperCase().padStart(4, '0')}`;
}

// The joiners shape Arabic or Indic letters and emoji sequences: beside
// such a character they are part of the writing, beside Latin text they
// only hide a split.
function joinsAScript(name: string, at: number, character: string): boolean {
  if (character !== '\u200C' && character !== '\u200D') return false;
  const before = at > 0 ? name.codePointAt(at - 1) ?? 0 : 0;
  const beforePair = at > 1 ? name.codePointAt(at - 2) ?? 0 : 0;
  const after = name.codePointAt(at + 1) ?? 0;
  return before > 0x2ff || beforePair > 0xffff || after > 0x2ff;
}

/** The name cut into plain text and hidden characters, in order. */
export function markedPieces(name: string): NamePiece[] {
  const pieces: NamePiece[] = [];
  let last = 0;
  for (const match of name.matchAll(HIDDEN)) {
    const at = match.index ?? 0;
    if (joinsAScript(name, at, match[0])) continue;
    if (at > last) pieces.push({ text: name.slice(last, at), hidden: false, code: '' });
    pieces.push({ text: match[0], hidden: true, code: codePointLabel(match[0]) });
    last = at + match[0].length;
  }
  if (last < name.length) pieces.push({ text: name.slice(last), hidden: false, code: '' });
  return pieces;
}

/**
 * The name for a sentence of plain text: spelled out, between a first-strong
 * isolate and its end so that its direction stays inside it.
 */
export function isolatedText(name: string): string {
  return `\u2068${visibleText(name)}\u2069`;
}

/** The name as plain text with its hidden characters spelled out, for labels and titles. */
export function visibleText(name: string): string {
  return markedPieces(name)
    .map((piece) => (piece.hidden ? `[${piece.code}]` : piece.text))
    .join('');
}
