// SQL functions every library connection carries: the triggers that keep the
// search index in step call them, so a connection without them could not
// write items.
#pragma once

struct sqlite3;

namespace korvane::db {

// The search index holds each text case-folded and followed by two of these
// (korvane_search_text), so that every occurrence of one or two characters
// begins one of the text's trigrams: such a term's matches are those of the
// indexed trigrams that begin with it. A term holding it is never looked up.
constexpr char kSearchTextEnd = '\x01';

// korvane_case_fold(text)             case_fold of the text; NULL stays NULL.
// korvane_folded_contains(needle, h...) 1 when the case_fold of one of the
//                                     texts h contains needle (already folded).
// korvane_search_text(text)          what the search index holds for a text:
//                                     its case_fold and two kSearchTextEnd (NULL
//                                     as empty).
// korvane_search_chars(text...)      what the character index holds for an
//                                     item: a word per distinct character of
//                                     the texts' case folds (NULL as empty).
// korvane_char_words(text)            the words of the text's characters, not
//                                     folded: a term's query of that index.
// korvane_compare_key(path)           the native rules' comparison key.
// korvane_in_ids(set, id)            1 when the IdSet bound as `set` (see
//                                     db/id_set.h) contains the id.
// korvane_collect_ids(set, id)       aggregate: adds each id to the bound IdSet.
// korvane_collect_id_runs(set, run, bits)  the same for runs of bits (IdSet::add_run).
// korvane_id_bits_with(bits, id, on)  a run's bits with the id's bit turned on
//                                     or off (IdSet::set_run_bit).
// korvane_id_bits(id)                 aggregate: the bits of the ids of one run.
// korvane_text_block(id, key, extension, name)  aggregate: the text block of
//                                     its rows (db/text_blocks.h).
// korvane_search_write(op, id, texts...) one write of the search (op 0 add,
//                                     1 remove) or character index (2, 3).
// korvane_search_deferred()           1 while the connection defers its search
//                                     index work (see db/search_index.h).
// korvane_search_notes(id)            1 while deferring when the row `id` is
//                                     one the flush does not take wholesale
//                                     (at most the highest id when deferring began).
// korvane_defer_search(on, highest)   turns that on (with the highest id of
//                                     `items` then) or off; not callable from
//                                     the schema.
// Returns the SQLite result code of the first registration that failed.
int register_library_functions(sqlite3* db);

// Finalises the statements these functions keep prepared for the connection
// (prepared again at their next use); before the connection closes.
void release_library_statements(sqlite3* db);

}  // namespace korvane::db
