#include "db/item_query.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <sqlite3.h>

#include "db/id_set.h"
#include "db/id_lists.h"
#include "db/items.h"
#include "core/names.h"
#include "core/paths.h"

namespace korvane::db::queries {

namespace {

constexpr std::string_view kCursorInvalid = "Le curseur de pagination est invalide.";

// The statement texts of up to this many search filters stay prepared on the
// connection; a longer query is rare and its text is unlikely to come back,
// so it is prepared for the one call instead of growing the cache for good.
constexpr std::size_t kCachedFilterMax = 8;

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

// Trigrams need three characters; shorter terms, and a NUL the index's query
// text cannot carry, are tested row by row instead.
bool searchable_by_trigrams(std::string_view folded) {
  if (folded.find('\0') != std::string_view::npos) return false;
  std::size_t characters = 0;
  for (unsigned char c : folded)
    if ((c & 0xC0) != 0x80) ++characters;
  return characters >= 3;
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
  // placeholders.
  std::vector<std::size_t> parameter_starts;
  std::vector<std::vector<std::pair<std::string, bool>>> id_terms;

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
  void with_ids(std::string_view sql, bool exclude = false) { id_terms.back().emplace_back(sql, exclude); }

  std::optional<std::vector<ItemQueryStatements::IdTerm>> all_id_terms() const {
    std::vector<ItemQueryStatements::IdTerm> out;
    for (std::size_t k = 0; k < id_terms.size(); ++k) {
      if (id_terms[k].empty()) return std::nullopt;
      const std::size_t end = k + 1 < parameter_starts.size() ? parameter_starts[k + 1] : parameters.size();
      for (const auto& [sql, exclude] : id_terms[k]) {
        out.push_back({sql, std::vector<BoundValue>(parameters.begin() + static_cast<std::ptrdiff_t>(parameter_starts[k]),
                                                    parameters.begin() + static_cast<std::ptrdiff_t>(end)),
                       exclude});
      }
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  void add_id_only(std::string_view every) { add(every, every, every, IdForm{std::nullopt, false, true}); }
  void add_with_set(std::string_view count_and_gather, std::string_view walk, std::string_view set, bool repeats) {
    add(count_and_gather, count_and_gather, walk, IdForm{std::string(set), repeats, false});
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
constexpr std::string_view kRecentModified = "modified_at >= CAST(strftime('%s', 'now') AS INTEGER) - 604800";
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
          where.with_ids("SELECT id FROM tagged_items", true);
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
          where.with_ids("SELECT scope_it.item_id AS id FROM item_tags scope_it WHERE scope_it.tag_id = ?");
          where.parameters.emplace_back(value.tag_id);
        } else if constexpr (std::is_same_v<T, S::Folder>) {
          KV_CHECK(positive(value.folder_id, "scope.folderId"));
          where.add_with_set(
              "i.id IN (SELECT scope_ivf.item_id FROM item_virtual_folders scope_ivf WHERE scope_ivf.folder_id = ?)",
              "EXISTS (SELECT 1 FROM item_virtual_folders scope_ivf WHERE scope_ivf.item_id = i.id AND "
              "scope_ivf.folder_id = ?)",
              "SELECT scope_ivf.item_id AS id FROM item_virtual_folders scope_ivf WHERE scope_ivf.folder_id = ?", false);
          where.with_ids("SELECT scope_ivf.item_id AS id FROM item_virtual_folders scope_ivf WHERE scope_ivf.folder_id = ?");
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
              where.add(kOnI, kGather, kWalk);
              where.with_ids(kIds);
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
              where.add(kOnI, kGather, kWalk);
              where.with_ids(kIds);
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
constexpr std::string_view kTagSetPrefix =
    "i.id IN (SELECT search_it.item_id FROM tags search_t CROSS JOIN item_tags search_it "
    "ON search_it.tag_id = search_t.id WHERE search_t.normalized_name ";
constexpr std::string_view kTagRowPrefix =
    "EXISTS (SELECT 1 FROM item_tags search_it JOIN tags search_t ON search_t.id = search_it.tag_id "
    "WHERE search_it.item_id = i.id AND search_t.normalized_name ";

void add_filter(WhereBuilder& where, const SearchFilter& filter, bool row_tests) {
  switch (filter.kind) {
    case SearchFilterKind::Text: {
      // Status texts are not searched as words ("line" would list every
      // offline item); the missing: filter serves that. Tag keys are folded
      // already, so LIKE's own case rule changes nothing there.
      static const std::string kRow =
          concat({"(korvane_folded_contains(?, i.normalized_path, i.extension) OR ", kTagRowPrefix,
                  "LIKE ? ESCAPE '\\'))"});
      // The trigram index answers the same question for every item at once;
      // the term goes in as one quoted phrase.
      static const std::string kSet = concat(
          {"i.id IN (SELECT rowid FROM item_search WHERE item_search MATCH '\"' || replace(?, '\"', '\"\"') || "
           "'\"' UNION ALL SELECT search_it.item_id FROM tags search_t CROSS JOIN item_tags search_it ON "
           "search_it.tag_id = search_t.id WHERE search_t.normalized_name LIKE ? ESCAPE '\\')"});
      static const std::string kIds = concat(
          {"SELECT rowid AS id FROM item_search WHERE item_search MATCH '\"' || replace(?, '\"', '\"\"') || "
           "'\"' UNION ALL SELECT search_it.item_id FROM tags search_t CROSS JOIN item_tags search_it ON "
           "search_it.tag_id = search_t.id WHERE search_t.normalized_name LIKE ? ESCAPE '\\'"});
      std::string term = folded_term(filter.value);
      if (!row_tests && searchable_by_trigrams(term)) {
        where.add_with_set(kSet, kRow, kIds, true);
        where.with_ids(kIds);
      } else {
        where.add(kRow);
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
      static const std::string kIds =
          "SELECT search_it.item_id AS id FROM tags search_t CROSS JOIN item_tags search_it ON search_it.tag_id = "
          "search_t.id WHERE search_t.normalized_name = ?";
      if (filter.negated) {
        where.add(kNotSet, kNotSet, kNotRow, IdForm{std::nullopt, false, true});
      } else {
        where.add_with_set(kSet, kRow, kIds, false);
      }
      where.with_ids(kIds, filter.negated);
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

// The list's order, or its exact reverse (every term turned round; the id
// at the end makes the order total, so the reverse is unique too).
std::string_view order_clause(const records::QuerySort& sort, bool mirrored = false) {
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

void bind_values(Statement& stmt, const std::vector<BoundValue>& values) {
  int index = 0;
  for (const auto& value : values) {
    ++index;
    std::visit([&](const auto& v) { stmt.bind(index, v); }, value);
  }
}

}  // namespace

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
  // Only these orders come from an index (name, and added time with a
  // small sort of ties); the others sort every match whatever the phrasing.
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
    return f.kind == SearchFilterKind::Text && searchable_by_trigrams(folded_term(f.value));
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

namespace {

// Statements of a page run in one read transaction when the caller has none,
// so that the page is read from the snapshot that the count saw.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(Connection& connection)
      : connection_(connection), own_(sqlite3_get_autocommit(connection.raw()) != 0) {
    if (own_) own_ = static_cast<bool>(connection_.exec("BEGIN"));
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ~ReadSnapshot() {
    if (own_) (void)connection_.exec("COMMIT");
  }

 private:
  Connection& connection_;
  bool own_;
};

// Where a range of a list is read from: from its start, or backwards from
// its end when fewer rows lie after it than before it.
struct PageRange {
  bool mirrored = false;
  std::uint64_t offset = 0;  // in the order that is read
  std::uint64_t limit = 0;
};

PageRange page_range(std::uint64_t start, std::uint64_t count, std::uint64_t total) {
  if (start >= total || count == 0) return {false, start, count};
  const std::uint64_t end = std::min(total, start + count);
  if (start <= total - end) return {false, start, end - start};
  return {true, total - end, end - start};
}

DbStatus read_rows(Statement& page, std::vector<ItemRow>& rows, bool mirrored) {
  const std::size_t first = rows.size();
  while (KV_TRY(page.step())) rows.push_back(KV_TRY(read_item_row(page)));
  if (mirrored) std::reverse(rows.begin() + static_cast<std::ptrdiff_t>(first), rows.end());
  return {};
}

// The page through the statements alone.
Result<std::vector<ItemRow>> rows_from_statements(Connection& connection, const records::QueryItemsInput& input,
                                                  const ItemQueryStatements& statements, std::uint64_t offset,
                                                  bool cached,
                                                  std::optional<std::pair<std::uint64_t, std::uint64_t>> counted,
                                                  std::uint64_t& total) {
  auto prepare = [&](const std::string& sql) {
    return cached ? connection.prepare(sql) : connection.prepare_uncached(sql);
  };
  std::uint64_t table_rows = 0;
  if (counted) {
    std::tie(total, table_rows) = *counted;
  } else {
    auto count = KV_TRY(prepare(statements.count_sql));
    bind_values(count, statements.parameters);
    KV_CHECK(count.step_row());
    total = KV_TRY(count_to_u64(KV_TRY(count.int64(0)), "total"));
    table_rows = static_cast<std::uint64_t>(std::max<std::int64_t>(0, KV_TRY(count.optional_int64(1)).value_or(0)));
  }
  // Checked after the count, as the offset only matters to the page.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return validation_error(messages::kOutOfRange).with_detail_text("field", "cursor");

  std::vector<ItemRow> rows;
  rows.reserve(input.limit);
  const PageRange range = page_range(offset, input.limit, total);
  const bool walk = walk_sort_index(input.sort, range.offset, static_cast<std::uint32_t>(range.limit), total, table_rows);
  const std::string& sql = range.mirrored ? (walk ? statements.walk_mirror_sql : statements.gather_mirror_sql)
                                          : (walk ? statements.walk_page_sql : statements.gather_page_sql);
  auto page = KV_TRY(prepare(sql));
  bind_values(page, statements.parameters);
  const int next = static_cast<int>(statements.parameters.size());
  page.bind(next + 1, static_cast<std::int64_t>(range.limit));
  page.bind(next + 2, static_cast<std::int64_t>(range.offset));
  KV_CHECK(read_rows(page, rows, range.mirrored));
  return rows;
}

// The page from the id sets of the conditions: their intersection counts
// the matches, and the page walks a sort index testing each entry against it
// (or, when the matches are few, reads them by id and sorts them).
class SetPager {
 public:
  SetPager(Connection& connection, const records::QueryItemsInput& input, const ItemQueryStatements& statements)
      : connection_(connection), input_(input), statements_(statements), matches_(0) {}

  // The matches of terms that include ids (none when they only exclude):
  // what a search within a scope counts first, and then starts from.
  static Result<std::optional<IdSet>> included_ids(Connection& connection,
                                                   const std::vector<ItemQueryStatements::IdTerm>& terms) {
    if (std::none_of(terms.begin(), terms.end(), [](const auto& t) { return !t.exclude; }))
      return std::optional<IdSet>{};
    IdSet set(KV_TRY(largest_id(connection)));
    bool included = false;
    KV_CHECK(apply_terms(connection, terms, set, included));
    return std::optional<IdSet>(std::move(set));
  }

  // Starts from the matches of the first `terms` terms, already known.
  void start_from(IdSet set, std::size_t terms) {
    start_ = std::move(set);
    start_terms_ = terms;
  }

  std::uint64_t largest() const { return static_cast<std::uint64_t>(largest_); }

  // The page's rows, or none when only exclusions narrow the list and
  // walking the sort index with the statements' own row tests reads less
  // than listing the excluded ids would.
  Result<std::optional<std::vector<ItemRow>>> rows(std::uint64_t offset, std::uint64_t& total) {
    largest_ = KV_TRY(largest_id(connection_));
    const auto& terms = *statements_.id_terms;
    const bool included_any = std::any_of(terms.begin(), terms.end(), [](const auto& t) { return !t.exclude; });
    if (!included_any) {
      // Only exclusions: the matches are every other item, counted by the
      // count statement (the untagged items from the kept count).
      auto count = KV_TRY(connection_.prepare(statements_.count_sql));
      bind_values(count, statements_.parameters);
      KV_CHECK(count.step_row());
      total_ = KV_TRY(count_to_u64(KV_TRY(count.int64(0)), "total"));
      // The statements test about 1.5 µs an index entry; the excluded ids
      // cost about 60 ns each to list, and as many as there are items.
      const PageRange range = page_range(offset, input_.limit, total_);
      const long double walked = (static_cast<long double>(range.offset) + static_cast<long double>(range.limit)) *
                                 static_cast<long double>(largest_) / std::max<long double>(1, total_);
      if (walked < static_cast<long double>(largest_) / 20) {
        total = total_;
        return std::optional<std::vector<ItemRow>>{};
      }
    }
    bool included = false;
    std::span<const ItemQueryStatements::IdTerm> rest(terms);
    if (start_) {
      matches_ = std::move(*start_);
      included = true;
      rest = rest.subspan(start_terms_);
    } else {
      matches_ = IdSet(largest_);
    }
    KV_CHECK(apply_terms(connection_, rest, matches_, included));
    if (included) total_ = matches_.size();
    total = total_;
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return validation_error(messages::kOutOfRange).with_detail_text("field", "cursor");

    std::vector<ItemRow> rows;
    if (offset >= total_) return std::optional<std::vector<ItemRow>>(std::move(rows));
    ids_.reserve(input_.limit);
    const std::uint64_t count = std::min<std::uint64_t>(input_.limit, total_ - offset);
    const records::QuerySort& sort = input_.sort;
    const bool asc = sort.direction == records::SortDirection::Asc;
    switch (sort.field) {
      case records::SortField::Name:
      case records::SortField::AddedAt:
        KV_CHECK(read(offset, count, order_clause(sort), order_clause(sort, true)));
        break;
      case records::SortField::ModifiedAt:
        KV_CHECK(read_nullable_order(offset, count, asc, "modified_at"));
        break;
      case records::SortField::Size:
        KV_CHECK(read_nullable_order(offset, count, asc, "size_bytes"));
        break;
    }
    KV_CHECK(fetch_rows(rows));
    return std::optional<std::vector<ItemRow>>(std::move(rows));
  }

 private:
  static Result<std::int64_t> largest_id(Connection& connection) {
    auto largest = KV_TRY(connection.prepare("SELECT MAX(id) FROM items"));
    KV_CHECK(largest.step_row());
    return std::max<std::int64_t>(0, KV_TRY(largest.optional_int64(0)).value_or(0));
  }

  // Each term's ids go into the set inside one statement: an aggregate adds
  // them as SQLite reads them, which costs less than returning every row.
  static Status add_ids(Connection& connection, IdSet& set, const ItemQueryStatements::IdTerm& term) {
    std::string sql = "SELECT korvane_collect_ids(?, id) FROM (";
    sql += term.sql;
    sql += ')';
    auto statement = KV_TRY(connection.prepare(sql));
    statement.bind_pointer(1, &set, IdSet::kPointerType);
    int index = 1;
    for (const auto& value : term.parameters) {
      ++index;
      std::visit([&](const auto& v) { statement.bind(index, v); }, value);
    }
    KV_CHECK(statement.run());
    return {};
  }

  // Narrows `set` by the terms: intersected with the ids of each included
  // term (the first one fills it when nothing was included yet), less the
  // ids of every excluded one; with nothing included at all, the set ends
  // as the complement of the excluded ids.
  static Status apply_terms(Connection& connection, std::span<const ItemQueryStatements::IdTerm> terms, IdSet& set,
                            bool& included) {
    std::optional<IdSet> excluded;
    const std::int64_t largest = set.largest();
    for (const auto& term : terms) {
      if (term.exclude) {
        if (!excluded) excluded.emplace(largest);
        KV_CHECK(add_ids(connection, *excluded, term));
      } else if (!included) {
        KV_CHECK(add_ids(connection, set, term));
        included = true;
      } else {
        IdSet more(largest);
        KV_CHECK(add_ids(connection, more, term));
        set.intersect(more);
      }
    }
    if (!excluded) return {};
    if (included) {
      set.subtract(*excluded);
    } else {
      set = std::move(*excluded);
      set.complement();
    }
    return {};
  }

  // Times and sizes: their indexes keep SQLite's own order, unknown values
  // first; the list puts them last in both directions. Descending, the two
  // agree; ascending, the list is the index order turned round by the number
  // of matches without a value.
  Status read_nullable_order(std::uint64_t offset, std::uint64_t count, bool asc, std::string_view column) {
    const std::string column_text(column);
    const std::string by_asc = "ORDER BY i." + column_text + " ASC, i.id ASC";
    const std::string by_desc = "ORDER BY i." + column_text + " DESC, i.id DESC";
    if (!asc) return read(offset, count, by_desc, by_asc);
    IdSet unknown(largest_);
    auto nulls = KV_TRY(connection_.prepare("SELECT id FROM items WHERE " + column_text + " IS NULL"));
    KV_CHECK(unknown.add_rows(nulls));
    const std::uint64_t without_value = matches_.count_common(unknown);
    const std::uint64_t with_value = total_ - without_value;
    if (offset >= with_value) return read(offset - with_value, count, by_asc, by_desc);
    const std::uint64_t first = std::min(count, with_value - offset);
    KV_CHECK(read(without_value + offset, first, by_asc, by_desc));
    if (count > first) KV_CHECK(read(0, count - first, by_asc, by_desc));
    return {};
  }

  // The ids at [start, start + count) of `order` (whose reverse is
  // `mirror`). Only ids are read, so that a walk reads the index alone and a
  // sort holds no more than the keys.
  Status read(std::uint64_t start, std::uint64_t count, std::string_view order, std::string_view mirror) {
    const PageRange range = page_range(start, count, total_);
    if (range.limit == 0) return {};
    // Testing an index entry against the set costs about a tenth of reading
    // one match by id and sorting it (measured on generated libraries).
    const long double walked = (static_cast<long double>(range.offset) + static_cast<long double>(range.limit)) *
                               static_cast<long double>(largest_);
    const long double matches = static_cast<long double>(total_);
    const bool walk = matches_.complemented() || walked < 10.0L * matches * matches;
    std::string sql = "SELECT i.id FROM items i";
    sql += walk ? " WHERE korvane_in_ids(?1, i.id) " : " WHERE i.id IN (SELECT value FROM json_each(?1)) ";
    sql += range.mirrored ? mirror : order;
    sql += " LIMIT ?2 OFFSET ?3";
    auto page = KV_TRY(connection_.prepare(sql));
    if (walk) {
      page.bind_pointer(1, &matches_, IdSet::kPointerType);
    } else {
      if (!ids_json_) ids_json_ = matches_.json_array();
      page.bind(1, *ids_json_);
    }
    page.bind(2, static_cast<std::int64_t>(range.limit));
    page.bind(3, static_cast<std::int64_t>(range.offset));
    const std::size_t first = ids_.size();
    while (KV_TRY(page.step())) ids_.push_back(KV_TRY(page.int64(0)));
    if (range.mirrored) std::reverse(ids_.begin() + static_cast<std::ptrdiff_t>(first), ids_.end());
    return {};
  }

  // The rows of the page's ids, in their order.
  Status fetch_rows(std::vector<ItemRow>& rows) {
    if (ids_.empty()) return {};
    static const std::string kSql = std::string(kItemRowSelect) + " WHERE i.id IN (SELECT value FROM json_each(?1))";
    auto statement = KV_TRY(connection_.prepare(kSql));
    statement.bind(1, id_array_json(ids_));
    std::unordered_map<std::int64_t, ItemRow> by_id;
    by_id.reserve(ids_.size());
    while (KV_TRY(statement.step())) {
      ItemRow row = KV_TRY(read_item_row(statement));
      const std::int64_t id = row.id;
      by_id.emplace(id, std::move(row));
    }
    rows.reserve(ids_.size());
    for (std::int64_t id : ids_) {
      auto it = by_id.find(id);
      if (it == by_id.end()) return integrity_error();
      rows.push_back(std::move(it->second));
    }
    return {};
  }

  Connection& connection_;
  const records::QueryItemsInput& input_;
  const ItemQueryStatements& statements_;
  std::int64_t largest_ = 0;
  IdSet matches_;
  std::uint64_t total_ = 0;
  std::optional<std::string> ids_json_;
  std::vector<std::int64_t> ids_;
  std::optional<IdSet> start_;
  std::size_t start_terms_ = 0;
};

}  // namespace

Result<QueryItemsResult> list_items_page(Connection& connection, const records::QueryItemsInput& input) {
  if (input.limit == 0 || input.limit > MAX_PAGE_LIMIT)
    return validation_error("La limite doit être comprise entre 1 et " + std::to_string(MAX_PAGE_LIMIT) + ".")
        .with_detail_text("field", "limit");
  const std::uint64_t offset = KV_TRY(parse_page_cursor(input.cursor));
  const ReadSnapshot snapshot(connection);
  QueryItemsResult result;
  result.parsed_search = parse_search(input.query);
  const bool cached = result.parsed_search.filters.size() <= kCachedFilterMax;
  std::optional<std::uint64_t> scope_rows;
  std::optional<IdSet> scope_ids;
  std::size_t scope_terms = 0;
  if (auto scope_count = KV_TRY(build_scope_count(input, result.parsed_search))) {
    if (scope_count->id_terms && cached) {
      scope_ids = KV_TRY(SetPager::included_ids(connection, *scope_count->id_terms));
      scope_terms = scope_count->id_terms->size();
    }
    if (scope_ids) {
      scope_rows = scope_ids->size();
    } else {
      auto count = KV_TRY(connection.prepare(scope_count->count_sql));
      bind_values(count, scope_count->parameters);
      KV_CHECK(count.step_row());
      scope_rows = static_cast<std::uint64_t>(std::max<std::int64_t>(0, KV_TRY(count.int64(0))));
    }
  }
  const ItemQueryStatements statements = KV_TRY(build_item_query(input, result.parsed_search, scope_rows));
  // The sets' statements are prepared through the cache, so a long search
  // takes the statements' way.
  std::vector<ItemRow> rows;
  std::optional<std::vector<ItemRow>> from_sets;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> counted;  // total and largest id, when known
  if (statements.id_terms && cached) {
    SetPager pager(connection, input, statements);
    if (scope_ids) pager.start_from(std::move(*scope_ids), scope_terms);
    from_sets = KV_TRY(pager.rows(offset, result.total));
    if (!from_sets) counted = std::pair{result.total, pager.largest()};
  }
  if (from_sets) {
    rows = std::move(*from_sets);
  } else {
    rows = KV_TRY(rows_from_statements(connection, input, statements, offset, cached, counted, result.total));
  }

  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(row.id);
  ItemTagMap tags = KV_TRY(item_tags_for_items(connection, ids));
  result.items.reserve(rows.size());
  for (auto& row : rows) {
    std::vector<TagSummary> item_tags;
    if (auto it = tags.find(row.id); it != tags.end()) item_tags = std::move(it->second);
    result.items.push_back(KV_TRY(library_item_from_row(std::move(row), std::move(item_tags))));
  }

  const std::uint64_t seen = offset + result.items.size();
  if (seen < result.total) result.next_cursor = std::to_string(seen);
  return result;
}

}  // namespace korvane::db::queries
