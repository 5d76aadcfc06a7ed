// What the view derives for the item list from the root's values.

/** Only a known next cursor promises another page. */
export function hasMorePages(nextCursor: string | null): boolean {
  return nextCursor !== null;
}
