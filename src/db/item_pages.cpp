// The pages of the item list: the count, then the page's rows, read through
// the conditions' id sets where they all have one, else through the
// statements alone.
#include "db/item_query.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <list>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "db/id_lists.h"
#include "db/id_set.h"
#include "db/items.h"
#include "db/text_blocks.h"
#include "core/names.h"

namespace korvane::db::queries {

namespace {

// The statement texts of up to this many search filters stay prepared on the
// connection; a longer query is rare and its text is unlikely to come back,
// so it is prepared for the one call instead of growing the cache for good.
constexpr std::size_t kCachedFilterMax = 8;

// Up to this many ids that a term's second list could still add are tested
// one by one (about 2 µs each) instead of reading that list whole; and up to
// this many ids matched so far are tested against a tag instead of listing
// all its links.
constexpr std::uint64_t kAlsoTestMax = 2000;

// A text term is looked up in its index when it matches at most this share
// of the items (and at least this many): its index costs about 0.7 µs a
// match and the scan of the text blocks about 20 ns an item, so past that
// share the scan answers sooner. Up to kProbeMax, a probe of the index for
// that many rows tells; past it (libraries above 32,000 items) a failed
// probe would cost too much, and a sample of one block in kSampleEvery
// estimates the share first, the probe then confirming it.
constexpr std::int64_t kProbeShare = 32;
constexpr std::int64_t kProbeMin = 16;
constexpr std::int64_t kProbeMax = 1000;
constexpr std::int64_t kSampleEvery = 32;
constexpr double kDenseShare = 0.75;

// A scope that can hold nearly every item lists the items it leaves out
// instead of its own when at least all but 1/kRestShare of kRestSample ids
// spread over the range are in it (and then only up to 1/kRestShare of the
// items are listed before giving up).
constexpr std::uint64_t kRestSample = 64;
constexpr std::uint64_t kRestShare = 8;

// A walk of the sort index stops after this many times the entries that
// evenly spread matches would need (plus a few), and the page is gathered:
// matches clustered far into the order would otherwise cost the whole index.
constexpr long double kWalkSlack = 4;
constexpr long double kWalkExtra = 200;

// Pages in name order up to this far into the list are gathered from the
// text blocks' names (the best so many of them) rather than by reading each
// match.
constexpr std::uint64_t kNameHeapMax = 20000;
// When the names are read, at least this many of the first matches in name
// order are kept with the matches (twice the page's end when further): the
// next pages of "Charger la suite" then read none of them again.
constexpr std::uint64_t kNamePrefixMin = 2000;

// Reading a match by id costs about as much as this many items of the
// blocks' names: fewer matches than the items over this are read by id.
constexpr long double kGatherCostPerItem = 50;
// The blocks' names cost about as much as a walk of this share of the items.
constexpr long double kNameHeapWalkShare = 4;

// The match sets of the last few searches on a connection, each with the
// library state it was computed in: the next page, another order and the
// same request again read their page from it instead of counting again.
class MatchCache {
 public:
  struct Version {
    std::int64_t data_version = 0;  // commits of other connections
    std::int64_t changes = 0;       // rows this connection wrote
    bool operator==(const Version&) const = default;
  };

  // The first matches in name order, ascending or descending.
  struct NamePrefix {
    bool asc = true;
    std::vector<std::int64_t> ids;
  };

  struct Entry {
    std::string key;
    Version version;
    IdSet set;
    // For the views that move with the clock: the time from which their
    // items count (see TimedScope); the set holds those of that moment.
    std::optional<std::int64_t> since;
    std::vector<NamePrefix> prefixes;
  };

  static MatchCache& of(Connection& connection) {
    auto& state = connection.reader_state();
    if (!state) state = std::make_shared<MatchCache>();
    return *static_cast<MatchCache*>(state.get());
  }

  static DbResult<Version> version(Connection& connection) {
    auto statement = KV_TRY(connection.prepare("PRAGMA data_version"));
    KV_CHECK(statement.step_row());
    return Version{KV_TRY(statement.int64(0)), static_cast<std::int64_t>(sqlite3_total_changes64(connection.raw()))};
  }

  Entry* find(const std::string& key, const Version& version) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key != key) continue;
      if (it->version != version) {
        entries_.erase(it);
        return nullptr;
      }
      entries_.splice(entries_.begin(), entries_, it);
      return &entries_.front();
    }
    return nullptr;
  }

  void drop(const Entry* entry) {
    entries_.remove_if([&](const Entry& e) { return &e == entry; });
  }

  void store(Entry entry) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key == entry.key) {
        entries_.erase(it);
        break;
      }
    }
    entries_.push_front(std::move(entry));
    if (entries_.size() > kEntries) entries_.pop_back();
  }

 private:
  static constexpr std::size_t kEntries = 4;
  std::list<Entry> entries_;  // the most recently used first
};

// The views whose matches change with the clock: the items whose time in
// `column` is at least `now - RECENT_WINDOW_SECONDS`. With nothing written,
// time only takes items out of them (those whose time falls behind the
// window), so a kept set is brought to the present by removing those.
struct TimedScope {
  std::string_view column;
};

// The database clock's start of the window, as the scope's condition reads it.
DbResult<std::int64_t> window_start(Connection& connection) {
  auto statement = KV_TRY(connection.prepare("SELECT CAST(strftime('%s', 'now') AS INTEGER) - 604800"));
  KV_CHECK(statement.step_row());
  return KV_TRY(statement.int64(0));
}

// Brings a kept set of a timed view from its window start to `now_start`:
// false when it cannot (the clock went back).
DbResult<bool> advance_window(Connection& connection, MatchCache::Entry& entry, const TimedScope& timed,
                              std::int64_t now_start) {
  if (!entry.since || now_start < *entry.since) return false;
  if (now_start == *entry.since) return true;
  IdSet left(entry.set.range());
  auto statement = KV_TRY(connection.prepare("SELECT korvane_collect_ids(?1, id) FROM items WHERE " +
                                             std::string(timed.column) + " >= ?2 AND " + std::string(timed.column) +
                                             " < ?3"));
  statement.bind_pointer(1, &left, IdSet::kPointerType);
  statement.bind(2, *entry.since);
  statement.bind(3, now_start);
  KV_CHECK(statement.run());
  entry.set.subtract(left);
  // What is left of a prefix is the start of what is left of the order.
  for (auto& prefix : entry.prefixes)
    std::erase_if(prefix.ids, [&](std::int64_t id) { return left.contains(id); });
  entry.since = now_start;
  return true;
}

// What selects a request's matches: its scope, whether the text is blank
// (the top level), and its filters; and, for the scopes that move with the
// clock, which time they read.
std::string match_key(const records::QueryItemsInput& input, const ParsedSearch& search,
                      std::optional<TimedScope>& timed) {
  using S = records::LibraryScope;
  std::string key = std::to_string(input.scope.value.index());
  std::visit(
      [&](const auto& scope) {
        using T = std::decay_t<decltype(scope)>;
        if constexpr (std::is_same_v<T, S::Tag>) key += ':' + std::to_string(scope.tag_id);
        if constexpr (std::is_same_v<T, S::Folder> || std::is_same_v<T, S::Directory>)
          key += ':' + std::to_string(scope.folder_id);
        if constexpr (std::is_same_v<T, S::Smart>) {
          key += ':' + std::to_string(static_cast<int>(scope.smart_id));
          if (scope.smart_id == records::SmartScope::Recent) timed = TimedScope{"added_at"};
          if (scope.smart_id == records::SmartScope::ModifiedRecent) timed = TimedScope{"modified_at"};
        }
      },
      input.scope.value);
  key += is_blank_search_text(input.query) ? "|blank" : "|text";
  for (const auto& filter : search.filters) {
    key += '|';
    key += static_cast<char>('0' + static_cast<int>(filter.kind));
    key += filter.negated ? '-' : '+';
    key += std::to_string(filter.value.size());
    key += ':';
    key += filter.value;
  }
  return key;
}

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

// The ids' span stands in for the table's size (exact unless rows were
// deleted) at the cost of two b-tree descents.
std::uint64_t span_of(const IdSet::Range& range) {
  if (range.largest < range.smallest) return 0;
  return static_cast<std::uint64_t>(range.largest) - static_cast<std::uint64_t>(range.smallest) + 1;
}

// The total, and the stand-in for the table's size, that a count statement
// answers.
struct Counted {
  std::uint64_t total = 0;
  std::uint64_t table_rows = 0;
};

Result<Counted> run_count(Statement count, const std::vector<BoundValue>& parameters) {
  bind_values(count, parameters);
  KV_CHECK(count.step_row());
  Counted out;
  out.total = KV_TRY(count_to_u64(KV_TRY(count.int64(0)), "total"));
  out.table_rows = static_cast<std::uint64_t>(std::max<std::int64_t>(0, KV_TRY(count.optional_int64(1)).value_or(0)));
  return out;
}

DbStatus read_rows(Statement& page, std::vector<ItemRow>& rows, bool mirrored) {
  const std::size_t first = rows.size();
  while (KV_TRY(page.step())) rows.push_back(KV_TRY(read_item_row(page, ItemTexts::Shown)));
  if (mirrored) std::reverse(rows.begin() + static_cast<std::ptrdiff_t>(first), rows.end());
  return {};
}

// The page through the statements alone.
Result<std::vector<ItemRow>> rows_from_statements(Connection& connection, const records::QueryItemsInput& input,
                                                  const ItemQueryStatements& statements, std::uint64_t offset,
                                                  bool cached, std::optional<Counted> counted,
                                                  std::uint64_t& total) {
  auto prepare = [&](const std::string& sql) {
    return cached ? connection.prepare(sql) : connection.prepare_uncached(sql);
  };
  if (!counted) counted = KV_TRY(run_count(KV_TRY(prepare(statements.count_sql)), statements.parameters));
  total = counted->total;
  const std::uint64_t table_rows = counted->table_rows;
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

// ---- The match set of a query's id terms

// The ids the sets may hold (each bound read off the id's b-tree).
Result<IdSet::Range> id_range(Connection& connection) {
  auto bounds = KV_TRY(connection.prepare("SELECT (SELECT MIN(id) FROM items), (SELECT MAX(id) FROM items)"));
  KV_CHECK(bounds.step_row());
  const std::optional<std::int64_t> smallest = KV_TRY(bounds.optional_int64(0));
  const std::optional<std::int64_t> largest = KV_TRY(bounds.optional_int64(1));
  if (!smallest || !largest) return IdSet::Range{};
  return IdSet::Range{*smallest, *largest};
}

// Each term's ids go into the set inside one statement: an aggregate adds
// them as SQLite reads them, which costs less than returning every row.
Status add_ids(Connection& connection, IdSet& set, std::string_view select, bool runs,
                      const std::vector<BoundValue>& parameters) {
  std::string sql =
      runs ? "SELECT korvane_collect_id_runs(?, run, bits) FROM (" : "SELECT korvane_collect_ids(?, id) FROM (";
  sql += select;
  sql += ')';
  auto statement = KV_TRY(connection.prepare(sql));
  statement.bind_pointer(1, &set, IdSet::kPointerType);
  bind_values(statement, parameters, 2);
  KV_CHECK(statement.run());
  return {};
}

// The ids a scan of the text blocks may keep itself to, read when a scan
// is needed; none: every item.
using ScanAmong = std::function<Result<const IdSet*>()>;

// A text term's own matches into the empty `set`: through its index when
// a probe of it finds them few (then it has listed them all), else by
// scanning the text blocks (among the ids `among` answers, if any: then
// only those of its matches).
Status add_own_ids(Connection& connection, IdSet& set, const ItemQueryStatements::IdTerm& term,
                          const std::vector<BoundValue>& own, const ScanAmong& among, BlockNames* names) {
  if (!term.scan_term) return add_ids(connection, set, term.sql, term.runs, own);
  const std::uint64_t span = span_of(set.range());
  const std::int64_t probe = std::max<std::int64_t>(kProbeMin, static_cast<std::int64_t>(span / kProbeShare));
  const double share = probe > kProbeMax ? KV_TRY(sample_text_blocks(connection, *term.scan_term, kSampleEvery)) : 0;
  if (share * static_cast<double>(span) >= static_cast<double>(probe)) {
    const IdSet* within = among ? KV_TRY(among()) : nullptr;
    // A term held by nearly every item finds its page within the first
    // entries of any order: its names would cost more than that walk.
    BlockNames* kept = names != nullptr && names->empty() && share < kDenseShare ? names : nullptr;
    if (kept != nullptr) kept->reserve(static_cast<std::size_t>(share * 1.1 * static_cast<double>(span)));
    KV_CHECK(scan_text_blocks(connection, *term.scan_term, set, within, kept));
    return {};
  }
  auto statement = KV_TRY(connection.prepare("SELECT COUNT(*), korvane_collect_ids(?1, id) FROM (SELECT id FROM (" +
                                             term.sql + ") LIMIT ?)"));
  statement.bind_pointer(1, &set, IdSet::kPointerType);
  bind_values(statement, own, 2);
  statement.bind(static_cast<int>(own.size()) + 2, probe);
  KV_CHECK(statement.step_row());
  if (KV_TRY(statement.int64(0)) < probe) return {};
  const IdSet* within = among ? KV_TRY(among()) : nullptr;
  set = IdSet(set.range());
  // The names of one scan's matches are kept (see BlockNames): a page in
  // name order is then read from them instead of the blocks again.
  KV_CHECK(scan_text_blocks(connection, *term.scan_term, set, within, names != nullptr && names->empty() ? names : nullptr));
  return {};
}

// A scope holding nearly every item (the recent view of a library just
// scanned) into the empty `set` as every id but those of the items it leaves
// out, where every id of the range names an item: a million ids listed from
// an index cost about 60 ms, the count of the rows 2.5 ms. False, with `set`
// untouched, where a sample of evenly spread ids says the scope leaves out
// more than a few, or where that does not hold.
Result<bool> add_all_but_rest(Connection& connection, IdSet& set, const ItemQueryStatements::IdTerm& term) {
  const IdSet::Range range = set.range();
  const std::uint64_t span = span_of(range);
  if (term.exclude || set.complemented() || span < 4 * kRestSample || set.size() != 0) return false;
  std::string sampled = "[";
  for (std::uint64_t k = 0; k < kRestSample; ++k) {
    if (k > 0) sampled += ',';
    sampled += std::to_string(range.smallest + static_cast<std::int64_t>(span * (2 * k + 1) / (2 * kRestSample)));
  }
  sampled += ']';
  auto sample = KV_TRY(connection.prepare("SELECT COUNT(*) FROM json_each(?1) j CROSS JOIN items i ON i.id = j.value "
                                          "WHERE " + term.row_test));
  sample.bind(1, sampled);
  bind_values(sample, term.parameters, 2);
  KV_CHECK(sample.step_row());
  if (static_cast<std::uint64_t>(KV_TRY(sample.int64(0))) * kRestShare < kRestSample * (kRestShare - 1)) return false;
  auto rows = KV_TRY(connection.prepare("SELECT COUNT(*) FROM items"));
  KV_CHECK(rows.step_row());
  if (static_cast<std::uint64_t>(KV_TRY(rows.int64(0))) != span) return false;
  IdSet rest(range);
  const auto most = static_cast<std::int64_t>(span / kRestShare);
  auto listed = KV_TRY(connection.prepare("SELECT COUNT(*), korvane_collect_ids(?1, id) FROM (SELECT id FROM (" +
                                          term.rest_sql + ") LIMIT ?)"));
  listed.bind_pointer(1, &rest, IdSet::kPointerType);
  bind_values(listed, term.parameters, 2);
  listed.bind(static_cast<int>(term.parameters.size()) + 2, most);
  KV_CHECK(listed.step_row());
  if (KV_TRY(listed.int64(0)) >= most) return false;
  set.add_all();
  set.subtract(rest);
  return true;
}

Status add_ids(Connection& connection, IdSet& set, const ItemQueryStatements::IdTerm& term,
                      const ScanAmong& among = {}, BlockNames* names = nullptr) {
  if (!term.rest_sql.empty() && KV_TRY(add_all_but_rest(connection, set, term))) return {};
  if (term.also_sql.empty()) return add_ids(connection, set, term.sql, term.runs, term.parameters);
  const std::vector<BoundValue> own(term.parameters.begin(), term.parameters.end() - 1);
  const std::vector<BoundValue> last(term.parameters.end() - 1, term.parameters.end());
  KV_CHECK(add_own_ids(connection, set, term, own, among, names));
  IdSet missing(set.range());
  KV_CHECK(add_ids(connection, missing, term.also_among, true, {}));
  missing.subtract(set);
  const std::uint64_t candidates = missing.size();
  if (candidates > kAlsoTestMax) return add_ids(connection, set, term.also_sql, false, last);
  if (candidates == 0) return {};
  auto test = KV_TRY(
      connection.prepare("SELECT korvane_collect_ids(?, value) FROM json_each(?) WHERE " + term.also_test));
  test.bind_pointer(1, &set, IdSet::kPointerType);
  test.bind(2, missing.json_array());
  bind_values(test, last, 3);
  KV_CHECK(test.run());
  return {};
}

// Keeps (or, for an excluded term, removes) the ids of `set` that pass
// the term's test.
Status test_ids(Connection& connection, IdSet& set, const ItemQueryStatements::IdTerm& term) {
  IdSet passed(set.range());
  auto test =
      KV_TRY(connection.prepare("SELECT korvane_collect_ids(?, value) FROM json_each(?) WHERE " + term.test));
  test.bind_pointer(1, &passed, IdSet::kPointerType);
  test.bind(2, set.json_array());
  bind_values(test, term.parameters, 3);
  KV_CHECK(test.run());
  if (term.exclude) {
    set.subtract(passed);
  } else {
    set.intersect(passed);
  }
  return {};
}

// Narrows `set` by the terms: intersected with the ids of each included
// term (the first one fills it when nothing was included yet), less the
// ids of every excluded one; with nothing included at all, the set ends
// as the complement of the excluded ids.
Status apply_terms(Connection& connection, std::span<const ItemQueryStatements::IdTerm> terms, IdSet& set,
                          bool& included, BlockNames* names = nullptr) {
  std::optional<IdSet> excluded;
  const IdSet::Range range = set.range();
  // An included term that can test ids (a tag) is read whole before a
  // text term's scan, when one is needed: the scan then searches only the
  // texts of its ids, and the term is not read again.
  const ItemQueryStatements::IdTerm* narrowing_term = nullptr;
  for (const auto& term : terms) {
    if (!term.test.empty() && !term.exclude) {
      narrowing_term = &term;
      break;
    }
  }
  std::optional<IdSet> narrowing;
  const ScanAmong among = [&]() -> Result<const IdSet*> {
    if (narrowing_term == nullptr) return nullptr;
    if (!narrowing) {
      IdSet ids(range);
      KV_CHECK(add_ids(connection, ids, *narrowing_term));
      narrowing = std::move(ids);
    }
    return &*narrowing;
  };
  auto apply = [&](const ItemQueryStatements::IdTerm& term) -> Status {
    if (term.exclude) {
      if (!excluded) excluded.emplace(range);
      KV_CHECK(add_ids(connection, *excluded, term));
    } else if (!included) {
      KV_CHECK(add_ids(connection, set, term, among, names));
      included = true;
    } else {
      IdSet more(range);
      KV_CHECK(add_ids(connection, more, term, among, names));
      set.intersect(more);
    }
    return {};
  };
  // Terms that can test ids come last: the others may leave few to test.
  std::vector<const ItemQueryStatements::IdTerm*> testable;
  for (const auto& term : terms) {
    if (term.test.empty()) {
      KV_CHECK(apply(term));
    } else {
      testable.push_back(&term);
    }
  }
  for (const auto* term : testable) {
    if (term == narrowing_term && narrowing) {
      set.intersect(*narrowing);
    } else if (included && set.size() <= kAlsoTestMax) {
      KV_CHECK(test_ids(connection, set, *term));
    } else {
      KV_CHECK(apply(*term));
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

// The matches of terms that include ids (none when they only exclude):
// what a search within a scope counts first, and then starts from.
Result<std::optional<IdSet>> included_ids(Connection& connection,
                                                 const std::vector<ItemQueryStatements::IdTerm>& terms) {
  if (std::none_of(terms.begin(), terms.end(), [](const auto& t) { return !t.exclude; }))
    return std::optional<IdSet>{};
  IdSet set(KV_TRY(id_range(connection)));
  bool included = false;
  KV_CHECK(apply_terms(connection, terms, set, included));
  return std::optional<IdSet>(std::move(set));
}

// How many of the first matches in name order are kept for a page that
// ends at `end`.
std::uint64_t prefix_length(std::uint64_t end) {
  return std::min(kNameHeapMax, std::max(kNamePrefixMin, 2 * end));
}

// Whether the terms' matches are those of their one scanned text term,
// and of the tag that term is scanned within (see apply_terms), less
// nothing: then at most the tags whose names hold the term add to them.
bool matches_are_the_scans(std::span<const ItemQueryStatements::IdTerm> terms) {
  int scanned = 0, tags = 0;
  for (const auto& term : terms) {
    if (term.exclude) return false;
    if (term.scan_term) {
      ++scanned;
    } else if (!term.test.empty()) {
      ++tags;
    } else {
      return false;
    }
  }
  return scanned == 1 && tags <= 1;
}

// ---- The page read from the match set

// The page from the id sets of the conditions: their intersection counts
// the matches, and the page walks a sort index testing each entry against it
// (or, when the matches are few, reads them by id and sorts them).
class SetPager {
 public:
  SetPager(Connection& connection, const records::QueryItemsInput& input, const ItemQueryStatements& statements)
      : connection_(connection), input_(input), statements_(statements), matches_(IdSet::Range{}) {}

  // Starts from the matches of the first `terms` terms, already known.
  void start_from(IdSet set, std::size_t terms);

  // Reads the page from matches found before (see MatchCache), with the
  // first of them in name order where they were kept.
  void use_matches(IdSet set, std::vector<MatchCache::NamePrefix> prefixes);

  // The first matches in name order known after rows(), to keep with them.
  const std::vector<MatchCache::NamePrefix>& prefixes() const { return prefixes_; }

  // The matches rows() counted, when it counted them as a set of its own.
  const IdSet* counted_matches() const { return counted_set_ ? &matches_ : nullptr; }

  // The total and the table's size, once rows() has answered none.
  Counted counted() const { return {total_, table_rows_}; }

  // The page's rows, or none when only exclusions narrow the list and
  // walking the sort index with the statements' own row tests reads less
  // than listing the excluded ids would.
  Result<std::optional<std::vector<ItemRow>>> rows(std::uint64_t offset, std::uint64_t& total);

 private:
  // The page at `offset` of the counted matches.
  Result<std::optional<std::vector<ItemRow>>> page(std::uint64_t offset);

  // Times and sizes: their indexes keep SQLite's own order, unknown values
  // first; the list puts them last in both directions. Descending, the two
  // agree; ascending, the list is the index order turned round by the number
  // of matches without a value. The matches with a value are read where the
  // index has values (see valued_condition), so the walk passes none of the
  // others (a first scan leaves tens of thousands, sorted by id as one tie).
  Status read_nullable_order(std::uint64_t offset, std::uint64_t count, bool asc, std::string_view column);

  // The ids at [offset, offset + count) of the matches with a value, reckoning
  // `with_value` of them (an exact count, or a bound while unknown).
  Status read_valued(std::uint64_t offset, std::uint64_t count, std::uint64_t with_value, const std::string& column,
                     std::string_view by_asc, std::string_view by_desc);

  // How many matches have no value in the column: few are tested one by
  // one, many against the list of the items without one.
  Result<std::uint64_t> count_without_value(const std::string& column);

  // The ids at [start, start + count) of `order` (whose reverse is
  // `mirror`). Only ids are read, so that a walk reads the index alone and a
  // sort holds no more than the keys.
  Status read(std::uint64_t start, std::uint64_t count, std::string_view order, std::string_view mirror,
              std::optional<bool> name_asc = std::nullopt);

  // The page's ids from the first matches in name order kept for the
  // direction, when they reach past the page or hold every match.
  bool from_prefix(bool asc, std::uint64_t start, std::uint64_t count);

  // The page's ids from a walk of the sort index in `order` that tests at
  // most `entries` entries; false, with nothing kept, when they were not
  // enough.
  Result<bool> walk_within(const PageRange& range, std::string_view order, std::int64_t entries);

  // While read_nullable_order reads the matches with a value: the test
  // that keeps the others out of the statements.
  std::string valued_condition(std::string_view joiner) const;

  // The rows of the page's ids, in their order.
  Status fetch_rows(std::vector<ItemRow>& rows);

  Connection& connection_;
  const records::QueryItemsInput& input_;
  const ItemQueryStatements& statements_;
  IdSet::Range range_;
  std::uint64_t table_rows_ = 0;
  IdSet matches_;
  std::uint64_t total_ = 0;
  std::optional<std::string> ids_json_;
  std::string valued_column_;  // see valued_condition
  std::vector<std::int64_t> ids_;
  std::optional<IdSet> start_;
  std::size_t start_terms_ = 0;
  std::optional<IdSet> given_;
  bool counted_set_ = false;
  BlockNames scanned_names_;  // the names of a text term's scan, in name order only
  std::vector<MatchCache::NamePrefix> prefixes_;
};

void SetPager::start_from(IdSet set, std::size_t terms) {
  start_ = std::move(set);
  start_terms_ = terms;
}

void SetPager::use_matches(IdSet set, std::vector<MatchCache::NamePrefix> prefixes) {
  given_ = std::move(set);
  prefixes_ = std::move(prefixes);
}

Result<std::optional<std::vector<ItemRow>>> SetPager::rows(std::uint64_t offset, std::uint64_t& total) {
  if (given_) {
    matches_ = std::move(*given_);
    given_.reset();
    range_ = matches_.range();
    table_rows_ = span_of(range_);
    total_ = matches_.size();
    total = total_;
    return page(offset);
  }
  // Read in the same snapshot as the set started from, so it is the same.
  range_ = start_ ? start_->range() : KV_TRY(id_range(connection_));
  table_rows_ = span_of(range_);
  const auto& terms = *statements_.id_terms;
  const bool included_any = std::any_of(terms.begin(), terms.end(), [](const auto& t) { return !t.exclude; });
  if (!included_any) {
    // Only exclusions: the matches are every other item, counted by the
    // count statement (the untagged items from the kept count).
    total_ = KV_TRY(run_count(KV_TRY(connection_.prepare(statements_.count_sql)), statements_.parameters)).total;
    // The statements test about 1.5 µs an index entry; the excluded ids
    // cost about 60 ns each to list, and as many as there are items. Only
    // where the statements walk a sort index: otherwise they sort every
    // match, which costs more than listing the excluded ids.
    const PageRange range = page_range(offset, input_.limit, total_);
    const long double walked = (static_cast<long double>(range.offset) + static_cast<long double>(range.limit)) *
                               static_cast<long double>(table_rows_) / std::max<long double>(1, total_);
    const bool statements_walk = walk_sort_index(input_.sort, range.offset, static_cast<std::uint32_t>(range.limit),
                                                 total_, table_rows_);
    if (statements_walk && walked < static_cast<long double>(table_rows_) / 20) {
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
    matches_ = IdSet(range_);
  }
  BlockNames* names = nullptr;
  if (input_.sort.field == records::SortField::Name) {
    // A scan whose matches are the list's keeps only the names that can
    // open it; otherwise every name, for the matches left at the end.
    if (!start_ && matches_are_the_scans(rest))
      scanned_names_ = BlockNames(input_.sort.direction == records::SortDirection::Asc,
                                  static_cast<std::size_t>(prefix_length(offset + input_.limit)));
    names = &scanned_names_;
  }
  KV_CHECK(apply_terms(connection_, rest, matches_, included, names));
  if (included) total_ = matches_.size();
  counted_set_ = included;
  total = total_;
  return page(offset);
}

Result<std::optional<std::vector<ItemRow>>> SetPager::page(std::uint64_t offset) {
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
      KV_CHECK(read(offset, count, order_clause(sort), order_clause(sort, true), asc));
      break;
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

Status SetPager::read_nullable_order(std::uint64_t offset, std::uint64_t count, bool asc, std::string_view column) {
  const std::string column_text(column);
  const std::string by_asc = "ORDER BY i." + column_text + " ASC, i.id ASC";
  const std::string by_desc = "ORDER BY i." + column_text + " DESC, i.id DESC";
  if (!asc) return read(offset, count, by_desc, by_asc);
  if (matches_.complemented()) {
    const std::uint64_t without_value = KV_TRY(count_without_value(column_text));
    const std::uint64_t with_value = total_ - without_value;
    if (offset >= with_value) return read(offset - with_value, count, by_asc, by_desc);
    const std::uint64_t first = std::min(count, with_value - offset);
    KV_CHECK(read(without_value + offset, first, by_asc, by_desc));
    if (count > first) KV_CHECK(read(0, count - first, by_asc, by_desc));
    return {};
  }
  // A page in the first half of many matches is nearly always among those
  // with a value: read it there first, and count the others only when it
  // comes out short (listing them costs several milliseconds at a million
  // items).
  const std::size_t before = ids_.size();
  std::optional<std::uint64_t> without_value;
  if (total_ <= kAlsoTestMax) {
    without_value = KV_TRY(count_without_value(column_text));
  } else if (offset + count <= total_ / 2) {
    KV_CHECK(read_valued(offset, count, total_, column_text, by_asc, by_desc));
    if (ids_.size() - before == count) return {};
    ids_.resize(before);
  }
  if (!without_value) without_value = KV_TRY(count_without_value(column_text));
  const std::uint64_t with_value = total_ - *without_value;
  if (offset >= with_value) return read(offset - with_value, count, by_asc, by_desc);
  const std::uint64_t first = std::min(count, with_value - offset);
  KV_CHECK(read_valued(offset, first, with_value, column_text, by_asc, by_desc));
  if (count > first) KV_CHECK(read(0, count - first, by_asc, by_desc));
  return {};
}

Status SetPager::read_valued(std::uint64_t offset, std::uint64_t count, std::uint64_t with_value,
                             const std::string& column, std::string_view by_asc, std::string_view by_desc) {
  const std::uint64_t every = total_;
  total_ = with_value;
  valued_column_ = column;
  const Status valued = read(offset, count, by_asc, by_desc);
  total_ = every;
  valued_column_.clear();
  return valued;
}

Result<std::uint64_t> SetPager::count_without_value(const std::string& column) {
  if (!matches_.complemented() && total_ <= kAlsoTestMax) {
    // CROSS JOIN: the ids first, each looked up by rowid; the other way
    // round SQLite reads every id for each item without a value.
    auto test = KV_TRY(connection_.prepare("SELECT COUNT(*) FROM json_each(?1) j CROSS JOIN items i ON i.id = j.value "
                                           "WHERE i." + column + " IS NULL"));
    if (!ids_json_) ids_json_ = matches_.json_array();
    test.bind(1, *ids_json_);
    KV_CHECK(test.step_row());
    return static_cast<std::uint64_t>(KV_TRY(test.int64(0)));
  }
  IdSet unknown(range_);
  KV_CHECK(add_ids(connection_, unknown, "SELECT id FROM items WHERE " + column + " IS NULL", false, {}));
  return matches_.count_common(unknown);
}

Status SetPager::read(std::uint64_t start, std::uint64_t count, std::string_view order, std::string_view mirror,
                      std::optional<bool> name_asc) {
  const PageRange range = page_range(start, count, total_);
  if (range.limit == 0) return {};
  const bool by_names = name_asc && !matches_.complemented() && start + count <= kNameHeapMax;
  if (by_names && from_prefix(*name_asc, start, count)) return {};
  // The first matches in name order, more than this page needs, kept for
  // the pages after it.
  const std::uint64_t wanted = std::min(total_, prefix_length(start + count));
  auto keep_prefix = [&](std::vector<std::int64_t> ids) -> Status {
    std::erase_if(prefixes_, [&](const MatchCache::NamePrefix& p) { return p.asc == *name_asc; });
    prefixes_.push_back(MatchCache::NamePrefix{*name_asc, std::move(ids)});
    if (from_prefix(*name_asc, start, count)) return {};
    return integrity_error();
  };
  // The names a scan kept cost far less than the blocks' (which cost a
  // pass over every block), and than most walks.
  if (by_names && !scanned_names_.empty()) {
    if (auto ids = scanned_names_.first_in_order(matches_, total_, *name_asc, wanted)) return keep_prefix(std::move(*ids));
  }
  // Testing an index entry against the set costs about a tenth of reading
  // one match by id and sorting it (measured on generated libraries).
  const long double walked = (static_cast<long double>(range.offset) + static_cast<long double>(range.limit)) *
                             static_cast<long double>(table_rows_);
  const long double matches = static_cast<long double>(total_);
  bool walk = matches_.complemented() || walked < 10.0L * matches * matches;
  const bool from_names = by_names && matches * kGatherCostPerItem > static_cast<long double>(table_rows_);
  if (walk && !matches_.complemented()) {
    // Past a few times the expected entries the matches are clustered;
    // the walk goes on while it has cost less than the other way would
    // (the blocks' names, or gathering the matches by id), so it never
    // costs more than twice the better of the two.
    const long double other_way =
        from_names ? static_cast<long double>(table_rows_) / kNameHeapWalkShare : 10.0L * matches;
    const long double bound =
        std::max(kWalkSlack * walked / std::max(1.0L, matches) + kWalkExtra, other_way);
    const auto entries = static_cast<std::int64_t>(std::min(bound, static_cast<long double>(table_rows_) + 1));
    if (KV_TRY(walk_within(range, range.mirrored ? mirror : order, entries))) return {};
    walk = false;
  }
  if (!walk && from_names) return keep_prefix(KV_TRY(name_order_ids(connection_, matches_, *name_asc, 0, wanted)));
  // Matches gathered by id in name order (too few for the blocks' names, too
  // far into the order for the walk): the first of them are read and kept,
  // so that the next pages and the request again sort none of them again.
  const bool gathered_prefix = by_names && !walk;
  std::string sql = "SELECT i.id FROM items i";
  sql += walk ? " WHERE korvane_in_ids(?1, i.id)" : " WHERE i.id IN (SELECT value FROM json_each(?1))";
  sql += valued_condition(" AND ");
  sql += ' ';
  sql += range.mirrored && !gathered_prefix ? mirror : order;
  sql += " LIMIT ?2 OFFSET ?3";
  auto page = KV_TRY(connection_.prepare(sql));
  if (walk) {
    page.bind_pointer(1, &matches_, IdSet::kPointerType);
  } else {
    if (!ids_json_) ids_json_ = matches_.json_array();
    page.bind(1, *ids_json_);
  }
  if (gathered_prefix) {
    page.bind(2, static_cast<std::int64_t>(wanted));
    page.bind(3, std::int64_t{0});
    std::vector<std::int64_t> ids;
    ids.reserve(static_cast<std::size_t>(wanted));
    while (KV_TRY(page.step())) ids.push_back(KV_TRY(page.int64(0)));
    return keep_prefix(std::move(ids));
  }
  page.bind(2, static_cast<std::int64_t>(range.limit));
  page.bind(3, static_cast<std::int64_t>(range.offset));
  const std::size_t first = ids_.size();
  while (KV_TRY(page.step())) ids_.push_back(KV_TRY(page.int64(0)));
  if (range.mirrored) std::reverse(ids_.begin() + static_cast<std::ptrdiff_t>(first), ids_.end());
  return {};
}

bool SetPager::from_prefix(bool asc, std::uint64_t start, std::uint64_t count) {
  for (const auto& prefix : prefixes_) {
    if (prefix.asc != asc) continue;
    const std::uint64_t held = prefix.ids.size();
    if (held < start + count && held != total_) return false;
    const auto begin = prefix.ids.begin() + static_cast<std::ptrdiff_t>(std::min(start, held));
    const auto end = prefix.ids.begin() + static_cast<std::ptrdiff_t>(std::min(start + count, held));
    ids_.insert(ids_.end(), begin, end);
    return true;
  }
  return false;
}

Result<bool> SetPager::walk_within(const PageRange& range, std::string_view order, std::int64_t entries) {
  auto walk = KV_TRY(connection_.prepare("SELECT i.id FROM items i" + valued_condition(" WHERE ") + " " +
                                         std::string(order) + " LIMIT ?1"));
  walk.bind(1, entries);
  const std::size_t first = ids_.size();
  std::uint64_t skipped = 0;
  std::int64_t tested = 0;
  while (ids_.size() - first < range.limit && KV_TRY(walk.step())) {
    ++tested;
    const std::int64_t id = KV_TRY(walk.int64(0));
    if (!matches_.contains(id)) continue;
    if (skipped < range.offset) {
      ++skipped;
    } else {
      ids_.push_back(id);
    }
  }
  if (ids_.size() - first < range.limit && tested == entries) {
    ids_.resize(first);
    return false;
  }
  if (range.mirrored) std::reverse(ids_.begin() + static_cast<std::ptrdiff_t>(first), ids_.end());
  return true;
}

std::string SetPager::valued_condition(std::string_view joiner) const {
  if (valued_column_.empty()) return {};
  return std::string(joiner) + "i." + valued_column_ + " IS NOT NULL";
}

Status SetPager::fetch_rows(std::vector<ItemRow>& rows) {
  if (ids_.empty()) return {};
  static const std::string kSql = std::string(kItemRowSelect) + " WHERE i.id IN (SELECT value FROM json_each(?1))";
  auto statement = KV_TRY(connection_.prepare(kSql));
  statement.bind(1, id_array_json(ids_));
  std::unordered_map<std::int64_t, ItemRow> by_id;
  by_id.reserve(ids_.size());
  while (KV_TRY(statement.step())) {
    ItemRow row = KV_TRY(read_item_row(statement, ItemTexts::Shown));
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


}  // namespace

Result<QueryItemsResult> list_items_page(Connection& connection, const records::QueryItemsInput& input) {
  if (input.limit == 0 || input.limit > MAX_PAGE_LIMIT)
    return validation_error("La limite doit être comprise entre 1 et " + std::to_string(MAX_PAGE_LIMIT) + ".")
        .with_detail_text("field", "limit");
  const std::uint64_t offset = KV_TRY(parse_page_cursor(input.cursor));
  // The page is read from the snapshot that the count saw.
  const auto snapshot = KV_TRY(ReadTransaction::join(connection));
  QueryItemsResult result;
  result.parsed_search = parse_search(input.query);
  const bool cached = result.parsed_search.filters.size() <= kCachedFilterMax;
  // Read first, so that it names the snapshot the matches come from.
  const MatchCache::Version version = KV_TRY(MatchCache::version(connection));
  MatchCache& match_cache = MatchCache::of(connection);
  std::optional<TimedScope> timed;
  std::optional<std::string> key;
  if (cached) key = match_key(input, result.parsed_search, timed);
  std::optional<std::int64_t> since;
  if (timed) since = KV_TRY(window_start(connection));
  MatchCache::Entry* known = key ? match_cache.find(*key, version) : nullptr;
  if (known && timed && !KV_TRY(advance_window(connection, *known, *timed, *since))) {
    match_cache.drop(known);
    known = nullptr;
  }
  std::optional<std::uint64_t> scope_rows;
  std::optional<IdSet> scope_ids;
  std::size_t scope_terms = 0;
  if (known) {
    // The scope's count only chooses how the matches are found.
  } else if (auto scope_count = KV_TRY(build_scope_count(input, result.parsed_search))) {
    if (scope_count->id_terms && cached) {
      scope_ids = KV_TRY(included_ids(connection, *scope_count->id_terms));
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
  std::optional<Counted> counted;  // when the set pager counted but left the page to the statements
  if (known || (statements.id_terms && cached)) {
    SetPager pager(connection, input, statements);
    if (known) {
      pager.use_matches(known->set, known->prefixes);
    } else if (scope_ids) {
      pager.start_from(std::move(*scope_ids), scope_terms);
    }
    from_sets = KV_TRY(pager.rows(offset, result.total));
    if (!from_sets) counted = pager.counted();
    if (known) {
      known->prefixes = pager.prefixes();
    } else if (key && pager.counted_matches()) {
      // A timed view's set is kept only when the window did not move while
      // it was counted: it is then exactly the set of that window start.
      if (!timed || KV_TRY(window_start(connection)) == *since)
        match_cache.store(MatchCache::Entry{*key, version, *pager.counted_matches(), since, pager.prefixes()});
    }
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
