// Search box, filter chips and the front end's copy of the search language.
export { FilterChips, type FilterChipsProps } from './FilterChips';
export {
  chipRemovalLabel,
  filterChipsView,
  isChipRemovalKey,
  queryWithoutChip,
  type FilterChipsView,
} from './filterChipModel';
export { SearchBox, type SearchBoxProps } from './SearchBox';
export {
  isSearchWhitespace,
  parseSearchQuery,
  removeSearchFilter,
  searchFilterId,
  tokenizeSearch,
  trimSearchWhitespace,
  type ParsedSearchToken,
  type SearchToken,
} from './searchQuery';
