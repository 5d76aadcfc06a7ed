#include "db/item_query.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "db/items.h"
#include "db/library_functions.h"
#include "db/text_blocks.h"
#include "core/names.h"
#include "core/paths.h"

namespace korvane::db::queries {

namespace {

constexpr std::string_view kCursorInvalid = "Le curseur de pagination est invalide.";

// Scopes up to this many items test a search term on each of their items
// rather than through the trigram index (about 15 µs an item against 30 ms
// or so for a common term among a million items).
constexpr std::uint64_t kRowTestScopeMax = 2000;

AppError cursor_error(std::string_view reason) {
  return validation_error(kCursorInvalid).with_detail_text("field", "cursor").with_detail_text("reason", reason);
}

// A "contains" pattern for LIKE ... ESCAPE '\'.
std::string contains_pattern(std::string_view text) {
  std::string pattern = "%";
  pattern += escape_like(text);
  pattern += '%';
  return pattern;
}

// Search patterns follow the keys the library stores, which are the
// platform's own.
std::string path_pattern(std::string_view value) {
  return contains_pattern(native_path_rules().compare_key(value));
}

// The text filter compares case-folded texts: the folded key of the term
// against the folded key and extension of each item.
std::string folded_term(std::string_view value) { return case_fold(native_path_rules().compare_key(value)); }

// How the indexes find a term: three characters or more as a phrase of its
// trigrams, two as the trigrams that begin with it (see kSearchTextEnd), one
// through the character index. A NUL, which the index's query text cannot
// carry, and the trigram index's own end mark are tested row by row instead.
enum class TermIndex { None, Phrase, Prefix, Character };

TermIndex term_index(std::string_view folded) {
  if (folded.empty() || folded.find('\0') != std::string_view::npos ||
      folded.find(kSearchTextEnd) != std::string_view::npos)
    return TermIndex::None;
  std::size_t characters = 0;
  for (unsigned char c : folded)
    if ((c & 0xC0) != 0x80) ++characters;
  return characters >= 3 ? TermIndex::Phrase : characters == 2 ? TermIndex::Prefix : TermIndex::Character;
}

// Every condition has up to three phrasings that select the same rows and
// take the same placeholders in the same order:
//   count   the cheapest way to visit every match (an index where one serves);
//   gather  for a page that collects every match through an index, then
//           sorts: "i.id IN (SELECT ...)" keeps SQLite from walking the sort
//           index over the whole table;
//   walk    for a page that walks the sort index and tests each row, stopping
//           after `limit` matches: set lookups become row tests, and a unary
//           "+" keeps SQLite from preferring the condition's own index.
// walk_sort_index decides between the two page forms from the count.
// How the count may avoid the items table for a condition (see
// count_by_sets): the ids it selects as one SELECT of its own, or a test
// that reads nothing of the row but its id.
struct IdForm {
  std::optional<std::string> set;
  bool set_repeats = false;  // the set may list an id twice
  bool id_only = false;
};

struct WhereBuilder {
  std::vector<std::string> count_conditions;
  std::vector<std::string> gather_conditions;
  std::vector<std::string> walk_conditions;
  std::vector<BoundValue> parameters;

  std::vector<IdForm> id_forms;
  // Per condition: where its placeholders start, and the id SELECTs that
  // list its matches (see ItemQueryStatements::id_terms), each taking those
  // placeholders (filled in by all_id_terms).
  std::vector<std::size_t> parameter_starts;
  std::vector<std::vector<ItemQueryStatements::IdTerm>> id_terms;

  void add(std::string_view every) { add(every, every, every); }
  void add(std::string_view count_and_gather, std::string_view walk) { add(count_and_gather, count_and_gather, walk); }
  void add(std::string_view count, std::string_view gather, std::string_view walk, IdForm id_form = {}) {
    count_conditions.emplace_back(count);
    gather_conditions.emplace_back(gather);
    walk_conditions.emplace_back(walk);
    id_forms.push_back(std::move(id_form));
    parameter_starts.push_back(parameters.size());
    id_terms.emplace_back();
  }
  // Attaches an id SELECT to the condition added last.
  void with_ids(std::string_view sql, bool exclude = false) { new_id_term(sql, exclude); }
  void with_id_runs(std::string_view sql, bool exclude) { new_id_term(sql, exclude).runs = true; }
  // A scope's ids, or all but those of `rest_sql` (see IdTerm::rest_sql).
  void with_ids_or_rest(std::string_view sql, std::string_view row_test, std::string_view rest_sql) {
    ItemQueryStatements::IdTerm& term = new_id_term(sql, false);
    term.row_test = row_test;
    term.rest_sql = rest_sql;
  }
  // An id SELECT joined by a second one (see ItemQueryStatements::IdTerm).
  void with_ids_also(std::string_view sql, std::string_view also_sql, std::string_view among, std::string_view test) {
    ItemQueryStatements::IdTerm& term = new_id_term(sql, false);
    term.also_sql = also_sql;
    term.also_among = among;
    term.also_test = test;
  }
  ItemQueryStatements::IdTerm& new_id_term(std::string_view sql, bool exclude) {
    ItemQueryStatements::IdTerm& term = id_terms.back().emplace_back();
    term.sql = sql;
    term.exclude = exclude;
    return term;
  }

  std::optional<std::vector<ItemQueryStatements::IdTerm>> all_id_terms() const {
    std::vector<ItemQueryStatements::IdTerm> out;
    for (std::size_t k = 0; k < id_terms.size(); ++k) {
      if (id_terms[k].empty()) return std::nullopt;
      const std::size_t end = k + 1 < parameter_starts.size() ? parameter_starts[k + 1] : parameters.size();
      for (ItemQueryStatements::IdTerm term : id_terms[k]) {
        term.parameters.assign(parameters.begin() + static_cast<std::ptrdiff_t>(parameter_starts[k]),
                               parameters.begin() + static_cast<std::ptrdiff_t>(end));
        out.push_back(std::move(term));
      }
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  void add_id_only(std::string_view every) { add(every, every, every, IdForm{std::nullopt, false, true}); }
  // The set also lists the condition's matches for the id sets.
  void add_with_set(std::string_view count_and_gather, std::string_view walk, std::string_view set, bool repeats) {
    add(count_and_gather, count_and_gather, walk, IdForm{std::string(set), repeats, false});
    with_ids(set);
  }

  // The count as the intersection of the conditions' id sets, filtered by
  // their id-only tests, instead of a lookup of every match in the items
  // table. Exact because the sets only ever hold ids of existing items
  // (links by their foreign key, the search index by its triggers). Needs a
  // set, every other condition id-only, and the placeholders left in their
  // order (no set after a test that takes a value); SQLite takes at most 500
  // terms in one compound SELECT.
  std::optional<std::string> count_by_sets() const {
    std::vector<std::size_t> sets, tests;
    bool valued_test_seen = false;
    for (std::size_t k = 0; k < id_forms.size(); ++k) {
      const bool valued = count_conditions[k].find('?') != std::string::npos;
      if (id_forms[k].set) {
        if (valued && valued_test_seen) return std::nullopt;
        sets.push_back(k);
      } else if (id_forms[k].id_only) {
        valued_test_seen = valued_test_seen || valued;
        tests.push_back(k);
      } else {
        return std::nullopt;
      }
    }
    if (sets.empty() || sets.size() > 400) return std::nullopt;
    std::string from;
    for (std::size_t n = 0; n < sets.size(); ++n) {
      if (n > 0) from += " INTERSECT ";
      from += "SELECT id FROM (" + *id_forms[sets[n]].set + ")";
    }
    // INTERSECT keeps each id once already.
    if (sets.size() == 1 && id_forms[sets[0]].set_repeats) from = "SELECT DISTINCT id FROM (" + from + ")";
    std::vector<std::string> conditions;
    for (std::size_t k : tests) conditions.push_back(count_conditions[k]);
    return "SELECT COUNT(*), (SELECT MAX(id) FROM items) FROM (" + from + ") i" + clause(conditions);
  }

  // " WHERE " and the conditions joined with AND, or nothing.
  static std::string clause(const std::vector<std::string>& conditions) {
    if (conditions.empty()) return {};
    std::string out = " WHERE ";
    join(out, conditions.data(), conditions.size());
    return out;
  }

 private:
  // A long chain of ANDs would nest one level per condition and pass
  // SQLite's expression depth limit; past a few dozen conditions the chain
  // is split into nested halves, so the depth grows with the logarithm.
  static constexpr std::size_t kFlatMax = 32;
  static void join(std::string& out, const std::string* conditions, std::size_t n) {
    if (n <= kFlatMax) {
      for (std::size_t k = 0; k < n; ++k) {
        if (k > 0) out += " AND ";
        out += conditions[k];
      }
      return;
    }
    const std::size_t half = n / 2;
    out += '(';
    join(out, conditions, half);
    out += ") AND (";
    join(out, conditions + half, n - half);
    out += ')';
  }
};

constexpr std::string_view kMissingIds = "SELECT id FROM items WHERE status = 'missing'";
constexpr std::string_view kRecentAdded = "added_at >= CAST(strftime('%s', 'now') AS INTEGER) - 604800";
constexpr std::string_view kRecentAddedBefore = "added_at < CAST(strftime('%s', 'now') AS INTEGER) - 604800";
constexpr std::string_view kRecentModified = "modified_at >= CAST(strftime('%s', 'now') AS INTEGER) - 604800";
// An item without a modification time is outside the view too.
constexpr std::string_view kRecentModifiedBefore =
    "modified_at < CAST(strftime('%s', 'now') AS INTEGER) - 604800 OR modified_at IS NULL";
constexpr std::string_view kLarge = "scope_x.item_kind = 'file' AND scope_x.size_bytes >= 1073741824";

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts) out.append(part);
  return out;
}

// "i.id IN (SELECT scope_x.id FROM items scope_x WHERE <condition on scope_x>)".
std::string gather_by(std::string_view condition_on_x) {
  return concat({"i.id IN (SELECT scope_x.id FROM items scope_x WHERE ", condition_on_x, ")"});
}

// The items with a tag link, as runs of bits (see IdSet::add_run).
constexpr std::string_view kTaggedRuns = "SELECT run, bits FROM tagged_item_bits";

Status add_scope(WhereBuilder& where, const records::LibraryScope& scope, bool blank_query) {
  using S = records::LibraryScope;
  auto positive = [](std::int64_t id, std::string_view field) -> Status {
    if (id < 1) return validation_error(kItemIdNotPositive).with_detail_text("field", field);
    return {};
  };
  return std::visit(
      [&](const auto& value) -> Status {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, S::All>) {
          // The top level: items without a watch root and each root's own
          // folder item (its normalized path is the root's).
          if (blank_query)
            where.add(
                "(i.watch_root_id IS NULL OR i.id IN (SELECT scope_top.id FROM watch_roots scope_wr "
                "JOIN items scope_top ON scope_top.normalized_path = scope_wr.normalized_path "
                "WHERE scope_top.watch_root_id = scope_wr.id))",
                "(+i.watch_root_id IS NULL OR EXISTS (SELECT 1 FROM watch_roots scope_wr WHERE scope_wr.id = "
                "i.watch_root_id AND scope_wr.normalized_path = i.normalized_path))");
        } else if constexpr (std::is_same_v<T, S::Untagged>) {
          where.add_id_only("NOT EXISTS (SELECT 1 FROM item_tags scope_it WHERE scope_it.item_id = i.id)");
          where.with_id_runs(kTaggedRuns, true);
        } else if constexpr (std::is_same_v<T, S::Favorites>) {
          where.add("i.is_favorite = 1", "+i.is_favorite = 1");
          where.with_ids("SELECT id FROM items WHERE is_favorite = 1");
        } else if constexpr (std::is_same_v<T, S::Missing>) {
          where.add("i.status = 'missing'", "+i.status = 'missing'");
          where.with_ids(kMissingIds);
        } else if constexpr (std::is_same_v<T, S::Tag>) {
          KV_CHECK(positive(value.tag_id, "scope.tagId"));
          where.add_with_set(
              "i.id IN (SELECT scope_it.item_id FROM item_tags scope_it WHERE scope_it.tag_id = ?)",
              "EXISTS (SELECT 1 FROM item_tags scope_it WHERE scope_it.item_id = i.id AND scope_it.tag_id = ?)",
              "SELECT scope_it.item_id AS id FROM item_tags scope_it WHERE scope_it.tag_id = ?", false);
          where.parameters.emplace_back(value.tag_id);
        } else if constexpr (std::is_same_v<T, S::Folder>) {
          KV_CHECK(positive(value.folder_id, "scope.folderId"));
          where.add_with_set(
              "i.id IN (SELECT scope_ivf.item_id FROM item_virtual_folders scope_ivf WHERE scope_ivf.folder_id = ?)",
              "EXISTS (SELECT 1 FROM item_virtual_folders scope_ivf WHERE scope_ivf.item_id = i.id AND "
              "scope_ivf.folder_id = ?)",
              "SELECT scope_ivf.item_id AS id FROM item_virtual_folders scope_ivf WHERE scope_ivf.folder_id = ?", false);
          where.parameters.emplace_back(value.folder_id);
        } else if constexpr (std::is_same_v<T, S::Directory>) {
          KV_CHECK(positive(value.folder_id, "scope.folderId"));
          // Children store their parent's path without a trailing separator;
          // the folder's own path keeps the spelling it was added with. Both
          // spellings are looked up in the parent index.
          constexpr std::string_view kChildren =
              "i.parent_path IN (SELECT directory.path FROM items directory WHERE directory.id = ? AND "
              "directory.item_kind = 'folder' UNION ALL SELECT korvane_compare_key(directory.path) FROM items "
              "directory WHERE directory.id = ? AND directory.item_kind = 'folder' UNION ALL SELECT "
              "korvane_compare_key(directory.path) || '/' FROM items directory WHERE directory.id = ? AND "
              "directory.item_kind = 'folder')";
          where.add(kChildren);
          static const std::string kChildIds = concat({"SELECT i.id FROM items i WHERE ", kChildren});
          where.with_ids(kChildIds);
          for (int k = 0; k < 3; ++k) where.parameters.emplace_back(value.folder_id);
        } else if constexpr (std::is_same_v<T, S::Smart>) {
          switch (value.smart_id) {
            case records::SmartScope::Recent: {
              static const std::string kOnI = concat({"i.", kRecentAdded});
              static const std::string kGather = gather_by(concat({"scope_x.", kRecentAdded}));
              static const std::string kWalk = concat({"+i.", kRecentAdded});
              static const std::string kIds = concat({"SELECT id FROM items WHERE ", kRecentAdded});
              // Every item has its time, so these are exactly the others.
              static const std::string kRest = concat({"SELECT id FROM items WHERE ", kRecentAddedBefore});
              where.add(kOnI, kGather, kWalk);
              where.with_ids_or_rest(kIds, kOnI, kRest);
              break;
            }
            case records::SmartScope::Pdf: {
              // LOWER folds ASCII letters only, so these eight spellings are
              // exactly the texts it maps to "pdf"; listed, they can use the
              // extension index.
              // The count reads the extension index alone: the files of an
              // extension are its items less its few folders.
              constexpr std::string_view kSpellings = "('pdf', 'pdF', 'pDf', 'pDF', 'Pdf', 'PdF', 'PDf', 'PDF')";
              static const std::string kListed = concat({"i.item_kind = 'file' AND i.extension IN ", kSpellings});
              static const std::string kCount =
                  concat({"i.extension IN ", kSpellings, " AND i.id NOT IN (SELECT scope_f.id FROM items scope_f WHERE ",
                          "scope_f.item_kind = 'folder' AND scope_f.extension IN ", kSpellings, ")"});
              static const std::string kIds = concat({"SELECT id FROM items WHERE extension IN ", kSpellings});
              static const std::string kFolderIds =
                  concat({"SELECT id FROM items WHERE item_kind = 'folder' AND extension IN ", kSpellings});
              where.add(kCount, kListed, "i.item_kind = 'file' AND LOWER(COALESCE(i.extension, '')) = 'pdf'");
              where.with_ids(kIds);
              where.with_ids(kFolderIds, true);
              break;
            }
            case records::SmartScope::Large: {
              // A missing size reads as 0 and never reaches the threshold, so
              // the files are those of the partial index on exactly this test.
              constexpr std::string_view kOnI = "i.item_kind = 'file' AND i.size_bytes >= 1073741824";
              static const std::string kGather = gather_by(kLarge);
              where.add(kOnI, kGather, "i.item_kind = 'file' AND COALESCE(i.size_bytes, 0) >= 1073741824");
              where.with_ids("SELECT id FROM items WHERE item_kind = 'file' AND size_bytes >= 1073741824");
              break;
            }
            case records::SmartScope::ModifiedRecent: {
              static const std::string kOnI = concat({"i.", kRecentModified});
              static const std::string kGather = gather_by(concat({"scope_x.", kRecentModified}));
              static const std::string kWalk = concat({"+i.", kRecentModified});
              static const std::string kIds = concat({"SELECT id FROM items WHERE ", kRecentModified});
              static const std::string kRest = concat({"SELECT id FROM items WHERE ", kRecentModifiedBefore});
              where.add(kOnI, kGather, kWalk);
              where.with_ids_or_rest(kIds, kOnI, kRest);
              break;
            }
          }
        }
        return {};
      },
      scope.value);
}

// The tags are walked first (CROSS JOIN keeps that order), so only the links
// of matching tags are read.
#define KV_TAG_LINKS                                                                          \
  "SELECT search_it.item_id AS id FROM tags search_t CROSS JOIN item_tags search_it ON "   \
  "search_it.tag_id = search_t.id WHERE search_t.normalized_name "
constexpr std::string_view kTagLinksPrefix = KV_TAG_LINKS;
constexpr std::string_view kTagSetPrefix = "i.id IN (" KV_TAG_LINKS;
#undef KV_TAG_LINKS
#define KV_TAG_TEST_OF(item)                                                                   \
  "EXISTS (SELECT 1 FROM item_tags search_it JOIN tags search_t ON search_t.id = search_it.tag_id " \
  "WHERE search_it.item_id = " item " AND search_t.normalized_name "
constexpr std::string_view kTagRowPrefix = KV_TAG_TEST_OF("i.id");
// The same on json_each's `value`.
constexpr std::string_view kTagValuePrefix = KV_TAG_TEST_OF("value");
#undef KV_TAG_TEST_OF

void add_filter(WhereBuilder& where, const SearchFilter& filter, bool row_tests) {
  switch (filter.kind) {
    case SearchFilterKind::Text: {
      // Status texts are not searched as words ("line" would list every
      // offline item); the missing: filter serves that. Tag keys are folded
      // already, so LIKE's own case rule changes nothing there.
      static const std::string kRow =
          concat({"(korvane_folded_contains(?, i.normalized_path, i.extension) OR ", kTagRowPrefix,
                  "LIKE ? ESCAPE '\\'))"});
      // The indexes answer the same question for every item at once: the
      // term as one quoted phrase; each indexed trigram that begins with a
      // term of two characters (so the upper bound, two of the largest code
      // point, follows every such trigram); or one character's own list.
      static const std::string kTagIds = concat({kTagLinksPrefix, "LIKE ? ESCAPE '\\'"});
      static const std::string kTagTest = concat({kTagValuePrefix, "LIKE ? ESCAPE '\\')"});
      static constexpr std::string_view kPhraseIds =
          "SELECT rowid AS id FROM item_search WHERE item_search MATCH '\"' || replace(?, '\"', '\"\"') || '\"'";
      static constexpr std::string_view kPrefixIds =
          "SELECT search_s.rowid AS id FROM (SELECT ? AS term) search_q CROSS JOIN temp.item_search_terms search_v "
          "ON search_v.term >= search_q.term AND search_v.term <= search_q.term || char(1114111, 1114111) "
          "CROSS JOIN item_search search_s ON search_s.item_search MATCH "
          "('\"' || replace(search_v.term, '\"', '\"\"') || '\"')";
      static constexpr std::string_view kCharacterIds =
          "SELECT rowid AS id FROM item_chars WHERE item_chars MATCH korvane_char_words(?)";
      struct Forms {
        std::string union_ids, set;
      };
      auto forms = [](std::string_view ids) {
        std::string union_ids = concat({ids, " UNION ALL ", kTagIds});
        std::string set = concat({"i.id IN (", union_ids, ")"});
        return Forms{std::move(union_ids), std::move(set)};
      };
      static const Forms kPhrase = forms(kPhraseIds), kPrefix = forms(kPrefixIds), kCharacter = forms(kCharacterIds);
      std::string term = folded_term(filter.value);
      const TermIndex form = row_tests ? TermIndex::None : term_index(term);
      if (form == TermIndex::None) {
        where.add(kRow);
      } else {
        const auto& [ids, f] = form == TermIndex::Phrase   ? std::pair{kPhraseIds, &kPhrase}
                               : form == TermIndex::Prefix ? std::pair{kPrefixIds, &kPrefix}
                                                             : std::pair{kCharacterIds, &kCharacter};
        where.add(f->set, f->set, kRow, IdForm{f->union_ids, true, false});
        // Only tagged items can match through a tag.
        where.with_ids_also(ids, kTagIds, kTaggedRuns, kTagTest);
        if (text_scan_serves(term)) where.id_terms.back().back().scan_term = term;
      }
      where.parameters.emplace_back(std::move(term));
      where.parameters.emplace_back(contains_pattern(normalize_name(filter.value)));
      break;
    }
    case SearchFilterKind::Tag: {
      static const std::string kSet = concat({kTagSetPrefix, "= ?)"});
      static const std::string kRow = concat({kTagRowPrefix, "= ?)"});
      static const std::string kNotSet = concat({"NOT ", kSet});
      static const std::string kNotRow = concat({"NOT ", kRow});
      static const std::string kIds = concat({kTagLinksPrefix, "= ?"});
      static const std::string kTest = concat({kTagValuePrefix, "= ?)"});
      if (filter.negated) {
        where.add(kNotSet, kNotSet, kNotRow, IdForm{std::nullopt, false, true});
        where.with_ids(kIds, true);
      } else {
        where.add_with_set(kSet, kRow, kIds, false);
      }
      where.id_terms.back().back().test = kTest;
      where.parameters.emplace_back(normalize_name(filter.value));
      break;
    }
    case SearchFilterKind::Type: {
      std::string type = normalize_name(filter.value);
      const auto first = type.find_first_not_of('.');
      type.erase(0, first == std::string::npos ? type.size() : first);
      if (type == "file" || type == "folder") {
        where.add("i.item_kind = ?");
      } else if (type.empty()) {
        where.add("COALESCE(i.extension, '') = ?");
      } else {
        // A non-empty type never equals the '' a missing extension reads as.
        where.add("i.extension = ?", "COALESCE(i.extension, '') = ?");
        where.with_ids("SELECT id FROM items WHERE extension = ?");
      }
      where.parameters.emplace_back(std::move(type));
      break;
    }
    case SearchFilterKind::Path:
      where.add("i.normalized_path LIKE ? ESCAPE '\\'");
      where.parameters.emplace_back(path_pattern(filter.value));
      break;
    case SearchFilterKind::Missing:
      if (filter.value == "true") {
        where.add("i.status = 'missing'", "+i.status = 'missing'");
      } else {
        where.add("i.status <> 'missing'");
      }
      where.with_ids(kMissingIds, filter.value != "true");
      break;
  }
}

}  // namespace

// The list's order, or its exact reverse (every term turned round; the id
// at the end makes the order total, so the reverse is unique too).
std::string_view order_clause(const records::QuerySort& sort, bool mirrored) {
  const bool asc = (sort.direction == records::SortDirection::Asc) != mirrored;
  switch (sort.field) {
    case records::SortField::Name:
      return asc ? "ORDER BY i.name COLLATE NOCASE ASC, i.id ASC" : "ORDER BY i.name COLLATE NOCASE DESC, i.id DESC";
    case records::SortField::AddedAt:
      return asc ? "ORDER BY i.added_at ASC, i.id ASC" : "ORDER BY i.added_at DESC, i.id DESC";
    case records::SortField::ModifiedAt:
      if (mirrored)
        return asc ? "ORDER BY i.modified_at IS NULL DESC, i.modified_at ASC, i.id ASC"
                   : "ORDER BY i.modified_at IS NULL DESC, i.modified_at DESC, i.id DESC";
      return asc ? "ORDER BY i.modified_at IS NULL, i.modified_at ASC, i.id ASC"
                 : "ORDER BY i.modified_at IS NULL, i.modified_at DESC, i.id DESC";
    case records::SortField::Size:
      if (mirrored)
        return asc ? "ORDER BY i.size_bytes IS NULL DESC, i.size_bytes ASC, i.id ASC"
                   : "ORDER BY i.size_bytes IS NULL DESC, i.size_bytes DESC, i.id DESC";
      return asc ? "ORDER BY i.size_bytes IS NULL, i.size_bytes ASC, i.id ASC"
                 : "ORDER BY i.size_bytes IS NULL, i.size_bytes DESC, i.id DESC";
  }
  return "ORDER BY i.name COLLATE NOCASE ASC, i.id ASC";
}

void bind_values(Statement& stmt, const std::vector<BoundValue>& values, int first) {
  int index = first - 1;
  for (const auto& value : values) {
    ++index;
    std::visit([&](const auto& v) { stmt.bind(index, v); }, value);
  }
}

Result<std::uint64_t> parse_page_cursor(const std::optional<std::string>& cursor) {
  if (!cursor) return std::uint64_t{0};
  std::string_view text = *cursor;
  if (text.empty()) return cursor_error("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return cursor_error("invalid digit found in string");
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Digit by digit, so that the first fault met decides the reason.
  for (const char c : text) {
    if (c < '0' || c > '9') return cursor_error("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return cursor_error("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

bool walk_sort_index(const records::QuerySort& sort, std::uint64_t offset, std::uint32_t limit,
                     std::uint64_t total, std::uint64_t table_rows) {
  // Only these orders come from an index (name, and added time); the
  // others sort every match whatever the phrasing.
  if (sort.field != records::SortField::Name && sort.field != records::SortField::AddedAt) return false;
  // Walking the sort index visits about (offset + limit) * rows / total
  // entries, each a few times dearer than sorting one gathered match; the
  // factor 4 comes from measurement on generated libraries.
  const long double walked = (static_cast<long double>(offset) + limit) * static_cast<long double>(table_rows);
  const long double sorted = static_cast<long double>(total);
  return 4.0L * walked < sorted * sorted;
}

Result<std::optional<ItemQueryStatements>> build_scope_count(const records::QueryItemsInput& input,
                                                             const ParsedSearch& search) {
  if (std::holds_alternative<records::LibraryScope::All>(input.scope.value)) return std::optional<ItemQueryStatements>{};
  const bool indexed_term = std::any_of(search.filters.begin(), search.filters.end(), [](const SearchFilter& f) {
    return f.kind == SearchFilterKind::Text && term_index(folded_term(f.value)) != TermIndex::None;
  });
  if (!indexed_term) return std::optional<ItemQueryStatements>{};
  records::QueryItemsInput scope_only = input;
  scope_only.query.clear();
  return std::optional<ItemQueryStatements>(KV_TRY(build_item_query(scope_only, ParsedSearch{})));
}

Result<ItemQueryStatements> build_item_query(const records::QueryItemsInput& input, const ParsedSearch& search,
                                             std::optional<std::uint64_t> scope_rows) {
  WhereBuilder where;
  KV_CHECK(add_scope(where, input.scope, is_blank_search_text(input.query)));
  // Within a small scope, testing each of its items costs less than listing
  // every match of a term in the whole library.
  const bool row_tests = scope_rows && *scope_rows <= kRowTestScopeMax;
  for (const auto& filter : search.filters) add_filter(where, filter, row_tests);
  ItemQueryStatements out;
  // The largest id stands in for the table's size (exact unless rows were
  // deleted) at the cost of one b-tree descent.
  if (std::holds_alternative<records::LibraryScope::Untagged>(input.scope.value) && search.filters.empty()) {
    // The items less those with a link, from the kept count of the latter.
    out.count_sql =
        "SELECT (SELECT COUNT(*) FROM items) - (SELECT value FROM derived_state WHERE key = 'tagged_items'), "
        "(SELECT MAX(id) FROM items)";
  } else if (auto by_sets = where.count_by_sets()) {
    out.count_sql = std::move(*by_sets);
  } else {
    out.count_sql =
        "SELECT COUNT(*), (SELECT MAX(id) FROM items) FROM items i" + WhereBuilder::clause(where.count_conditions);
  }
  const std::string_view order = order_clause(input.sort);
  auto page = [&](const std::string& clause, std::string_view order) {
    std::string sql;
    sql.reserve(kItemRowSelect.size() + clause.size() + order.size() + 20);
    sql.append(kItemRowSelect).append(clause).append(" ").append(order).append(" LIMIT ? OFFSET ?");
    return sql;
  };
  const std::string gather = WhereBuilder::clause(where.gather_conditions);
  const std::string walk = WhereBuilder::clause(where.walk_conditions);
  out.gather_page_sql = page(gather, order);
  out.walk_page_sql = page(walk, order);
  const std::string_view mirror = order_clause(input.sort, true);
  out.gather_mirror_sql = page(gather, mirror);
  out.walk_mirror_sql = page(walk, mirror);
  out.id_terms = where.all_id_terms();
  out.parameters = std::move(where.parameters);
  return out;
}

}  // namespace korvane::db::queries
