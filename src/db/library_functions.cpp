#include "db/library_functions.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "db/id_set.h"
#include "db/text_blocks.h"
#include "core/names.h"
#include "core/paths.h"

namespace korvane::db {

namespace {

std::string_view text_arg(sqlite3_value* value) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return bytes == nullptr ? std::string_view() : std::string_view(bytes, static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

void result_text(sqlite3_context* context, const std::string& text) {
  sqlite3_result_text64(context, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void case_fold_function(sqlite3_context* context, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(context);
  result_text(context, case_fold(text_arg(argv[0])));
}

void search_text_function(sqlite3_context* context, int, sqlite3_value** argv) {
  std::string text = case_fold(text_arg(argv[0]));
  text.append(2, kSearchTextEnd);
  result_text(context, text);
}

// Calls f with each character (its bytes) of well-formed UTF-8 text.
template <typename F>
void for_each_character(std::string_view text, F&& f) {
  std::size_t start = 0;
  for (std::size_t k = 1; k <= text.size(); ++k) {
    if (k == text.size() || (static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) {
      f(text.substr(start, k - start));
      start = k;
    }
  }
}

// The character index's word for one character: "x" and the hex of its
// UTF-8 bytes, which the ascii tokenizer keeps whole.
void append_char_word(std::string& words, std::string_view character) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (!words.empty()) words += ' ';
  words += 'x';
  for (const unsigned char c : character) {
    words += kHex[c >> 4];
    words += kHex[c & 15];
  }
}

// The distinct characters of the texts' case folds, ASCII ones first (a
// bit each: most paths have no other).
void search_chars_function(sqlite3_context* context, int argc, sqlite3_value** argv) {
  std::uint64_t ascii[2] = {0, 0};
  std::vector<std::string> folded;
  std::vector<std::string_view> others;
  folded.reserve(static_cast<std::size_t>(argc));
  for (int k = 0; k < argc; ++k) {
    if (sqlite3_value_type(argv[k]) == SQLITE_NULL) continue;
    folded.push_back(case_fold(text_arg(argv[k])));
    for_each_character(folded.back(), [&](std::string_view character) {
      const auto first = static_cast<unsigned char>(character[0]);
      if (first < 0x80) {
        ascii[first >> 6] |= std::uint64_t{1} << (first & 63);
      } else {
        others.push_back(character);
      }
    });
  }
  std::string words;
  for (unsigned c = 0; c < 128; ++c) {
    if ((ascii[c >> 6] >> (c & 63) & 1) == 0) continue;
    const char character = static_cast<char>(c);
    append_char_word(words, std::string_view(&character, 1));
  }
  std::sort(others.begin(), others.end());
  others.erase(std::unique(others.begin(), others.end()), others.end());
  for (auto character : others) append_char_word(words, character);
  result_text(context, words);
}

// The words of the text's characters as they stand.
void char_words_function(sqlite3_context* context, int, sqlite3_value** argv) {
  std::string words;
  for_each_character(text_arg(argv[0]), [&](std::string_view character) { append_char_word(words, character); });
  result_text(context, words);
}

void folded_contains_function(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc < 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_int(context, 0);
  const std::string needle(text_arg(argv[0]));
  for (int k = 1; k < argc; ++k) {
    if (sqlite3_value_type(argv[k]) == SQLITE_NULL) continue;
    if (case_fold(text_arg(argv[k])).find(needle) != std::string::npos) return sqlite3_result_int(context, 1);
  }
  sqlite3_result_int(context, 0);
}

void compare_key_function(sqlite3_context* context, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(context);
  result_text(context, native_path_rules().compare_key(text_arg(argv[0])));
}

// A bound IdSet; a value of any other kind holds no id.
void in_ids_function(sqlite3_context* context, int, sqlite3_value** argv) {
  const auto* set = static_cast<const IdSet*>(sqlite3_value_pointer(argv[0], IdSet::kPointerType));
  sqlite3_result_int(context, set != nullptr && set->contains(sqlite3_value_int64(argv[1])) ? 1 : 0);
}

// korvane_collect_ids(set, id): adds every id to the bound IdSet, in the
// statement itself rather than one row at a time through the caller.
void collect_ids_step(sqlite3_context*, int, sqlite3_value** argv) {
  auto* set = static_cast<IdSet*>(sqlite3_value_pointer(argv[0], IdSet::kPointerType));
  if (set != nullptr && sqlite3_value_type(argv[1]) == SQLITE_INTEGER) set->add(sqlite3_value_int64(argv[1]));
}

void collect_ids_final(sqlite3_context* context) { sqlite3_result_null(context); }

// korvane_collect_id_runs(set, run, bits): the same for runs of bits.
void collect_id_runs_step(sqlite3_context*, int, sqlite3_value** argv) {
  auto* set = static_cast<IdSet*>(sqlite3_value_pointer(argv[0], IdSet::kPointerType));
  if (set == nullptr || sqlite3_value_type(argv[1]) != SQLITE_INTEGER || sqlite3_value_type(argv[2]) != SQLITE_BLOB)
    return;
  const auto* bits = static_cast<const unsigned char*>(sqlite3_value_blob(argv[2]));
  set->add_run(sqlite3_value_int64(argv[1]), bits, static_cast<std::size_t>(sqlite3_value_bytes(argv[2])));
}

// korvane_id_bits_with(bits, id, on): the run's bits, sized kRunBytes, with
// the id's turned.
void id_bits_with_function(sqlite3_context* context, int, sqlite3_value** argv) {
  unsigned char bits[IdSet::kRunBytes] = {};
  if (const void* old = sqlite3_value_blob(argv[0]); old != nullptr)
    std::memcpy(bits, old, std::min(IdSet::kRunBytes, static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))));
  IdSet::set_run_bit(bits, sqlite3_value_int64(argv[1]), sqlite3_value_int(argv[2]) != 0);
  sqlite3_result_blob64(context, bits, IdSet::kRunBytes, SQLITE_TRANSIENT);
}

// korvane_id_bits(id): aggregate, the bits of the ids of one run, built in
// the aggregate's own zeroed memory.
void id_bits_step(sqlite3_context* context, int, sqlite3_value** argv) {
  auto* bits = static_cast<unsigned char*>(sqlite3_aggregate_context(context, IdSet::kRunBytes));
  if (bits == nullptr) return sqlite3_result_error_nomem(context);
  IdSet::set_run_bit(bits, sqlite3_value_int64(argv[0]), true);
}

void id_bits_final(sqlite3_context* context) {
  const auto* bits = static_cast<unsigned char*>(sqlite3_aggregate_context(context, IdSet::kRunBytes));
  if (bits == nullptr) return sqlite3_result_error_nomem(context);
  sqlite3_result_blob64(context, bits, IdSet::kRunBytes, SQLITE_TRANSIENT);
}

// korvane_text_block(id, key, extension, name): aggregate, the text block
// of its rows (see db/text_blocks.h), built in a builder that the aggregate's
// context points to.
void text_block_step(sqlite3_context* context, int, sqlite3_value** argv) {
  auto** builder = static_cast<TextBlockBuilder**>(sqlite3_aggregate_context(context, sizeof(TextBlockBuilder*)));
  if (builder == nullptr) return sqlite3_result_error_nomem(context);
  if (*builder == nullptr) *builder = new TextBlockBuilder;
  (*builder)->add(sqlite3_value_int64(argv[0]), case_fold(text_arg(argv[1])), case_fold(text_arg(argv[2])),
                  text_arg(argv[3]));
}

void text_block_final(sqlite3_context* context) {
  auto** builder = static_cast<TextBlockBuilder**>(sqlite3_aggregate_context(context, 0));
  TextBlockBuilder empty;
  TextBlockBuilder* used = builder != nullptr && *builder != nullptr ? *builder : &empty;
  const std::string blob = used->finish();
  if (used != &empty) delete used;
  sqlite3_result_blob64(context, blob.data(), blob.size(), SQLITE_TRANSIENT);
}

// The connection's own switch: while on, the search index triggers leave
// their work in item_search_pending for one bulk pass, except for rows above
// the highest id of the items when it was turned on, which the pass takes
// from `items` itself.
struct SearchDeferral {
  bool on = false;
  sqlite3_int64 highest = 0;
};

SearchDeferral& deferral(sqlite3_context* context) { return *static_cast<SearchDeferral*>(sqlite3_user_data(context)); }

void search_deferred_function(sqlite3_context* context, int, sqlite3_value**) {
  sqlite3_result_int(context, deferral(context).on ? 1 : 0);
}

void search_notes_function(sqlite3_context* context, int, sqlite3_value** argv) {
  const SearchDeferral& state = deferral(context);
  sqlite3_result_int(context, state.on && sqlite3_value_int64(argv[0]) <= state.highest ? 1 : 0);
}

void defer_search_function(sqlite3_context* context, int argc, sqlite3_value** argv) {
  SearchDeferral& state = deferral(context);
  state.on = sqlite3_value_int(argv[0]) != 0;
  state.highest = argc > 1 ? sqlite3_value_int64(argv[1]) : 0;
  sqlite3_result_null(context);
}

// korvane_search_write(op, id, texts...): one write of the search or the
// character index, as its own statement. The triggers write through it: a
// trigger may not write a virtual table that is not marked harmless unless
// the schema is trusted, which no connection of the program does.
constexpr const char* kSearchWrites[] = {
    "INSERT INTO main.item_search(rowid, path, extension) VALUES (?1, ?2, ?3)",
    "INSERT INTO main.item_search(item_search, rowid, path, extension) VALUES ('delete', ?1, ?2, ?3)",
    "INSERT INTO main.item_chars(rowid, chars) VALUES (?1, ?2)",
    "INSERT INTO main.item_chars(item_chars, rowid, chars) VALUES ('delete', ?1, ?2)",
};

// Prepared once per connection; finalised by the connection before it
// closes (release_library_statements, op -1).
struct SearchWrites {
  sqlite3_stmt* statements[std::size(kSearchWrites)] = {};
};

void search_write_function(sqlite3_context* context, int argc, sqlite3_value** argv) {
  auto& writes = *static_cast<SearchWrites*>(sqlite3_user_data(context));
  const int op = sqlite3_value_int(argv[0]);
  if (op == -1) {
    for (sqlite3_stmt*& kept : writes.statements) {
      sqlite3_finalize(kept);
      kept = nullptr;
    }
    return sqlite3_result_null(context);
  }
  if (op < 0 || op >= static_cast<int>(std::size(kSearchWrites)))
    return sqlite3_result_error(context, "search write", -1);
  sqlite3* db = sqlite3_context_db_handle(context);
  sqlite3_stmt*& statement = writes.statements[op];
  int rc = SQLITE_OK;
  if (statement == nullptr)
    rc = sqlite3_prepare_v3(db, kSearchWrites[op], -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
  for (int k = 1; rc == SQLITE_OK && k < argc; ++k) rc = sqlite3_bind_value(statement, k, argv[k]);
  if (rc == SQLITE_OK) rc = sqlite3_step(statement) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
  if (statement != nullptr) {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
  if (rc != SQLITE_OK) return sqlite3_result_error_code(context, rc);
  sqlite3_result_null(context);
}

}  // namespace

int register_library_functions(sqlite3* db) {
  constexpr int kPure = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  // Bound pointers come only from the program's own statements.
  constexpr int kDirect = SQLITE_UTF8 | SQLITE_DIRECTONLY;
  struct Function {
    const char* name;
    int arguments;
    int flags;
    void (*scalar)(sqlite3_context*, int, sqlite3_value**);
    void (*step)(sqlite3_context*, int, sqlite3_value**);
    void (*final)(sqlite3_context*);
  };
  constexpr Function kFunctions[] = {
      {"korvane_case_fold", 1, kPure, case_fold_function, nullptr, nullptr},
      {"korvane_search_text", 1, kPure, search_text_function, nullptr, nullptr},
      {"korvane_search_chars", -1, kPure, search_chars_function, nullptr, nullptr},
      {"korvane_char_words", 1, kPure, char_words_function, nullptr, nullptr},
      {"korvane_folded_contains", -1, kPure, folded_contains_function, nullptr, nullptr},
      {"korvane_compare_key", 1, kPure, compare_key_function, nullptr, nullptr},
      {"korvane_id_bits_with", 3, kPure, id_bits_with_function, nullptr, nullptr},
      {"korvane_id_bits", 1, kPure, nullptr, id_bits_step, id_bits_final},
      {"korvane_text_block", 4, kPure, nullptr, text_block_step, text_block_final},
      {"korvane_in_ids", 2, kDirect, in_ids_function, nullptr, nullptr},
      {"korvane_collect_ids", 2, kDirect, nullptr, collect_ids_step, collect_ids_final},
      {"korvane_collect_id_runs", 3, kDirect, nullptr, collect_id_runs_step, collect_ids_final},
  };
  for (const auto& f : kFunctions) {
    const int rc =
        sqlite3_create_function_v2(db, f.name, f.arguments, f.flags, nullptr, f.scalar, f.step, f.final, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  if (const int rc = sqlite3_create_function_v2(db, "korvane_search_write", -1, SQLITE_UTF8 | SQLITE_INNOCUOUS,
                                                new SearchWrites, search_write_function, nullptr, nullptr,
                                                [](void* p) { delete static_cast<SearchWrites*>(p); });
      rc != SQLITE_OK) {
    return rc;
  }
  // One state per connection, freed with the first getter when the
  // connection closes.
  auto* state = new SearchDeferral;
  if (const int rc = sqlite3_create_function_v2(db, "korvane_search_deferred", 0, SQLITE_UTF8 | SQLITE_INNOCUOUS,
                                                state, search_deferred_function, nullptr, nullptr,
                                                [](void* p) { delete static_cast<SearchDeferral*>(p); });
      rc != SQLITE_OK) {
    return rc;
  }
  if (const int rc = sqlite3_create_function_v2(db, "korvane_search_notes", 1, SQLITE_UTF8 | SQLITE_INNOCUOUS, state,
                                                search_notes_function, nullptr, nullptr, nullptr);
      rc != SQLITE_OK) {
    return rc;
  }
  // Never from the schema: only the program's own statements turn it.
  return sqlite3_create_function_v2(db, "korvane_defer_search", -1, SQLITE_UTF8 | SQLITE_DIRECTONLY, state,
                                    defer_search_function, nullptr, nullptr, nullptr);
}

void release_library_statements(sqlite3* db) {
  (void)sqlite3_exec(db, "SELECT korvane_search_write(-1)", nullptr, nullptr, nullptr);
}

}  // namespace korvane::db
