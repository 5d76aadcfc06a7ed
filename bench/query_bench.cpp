// The item list and the library counters on generated libraries. Every case
// runs twice: through list_items_page ("layer") and as the statements alone
// (count, page, tags, without the id sets the layer combines) stepped bare
// through the SQLite C API ("bare"), the plain-SQL way of answering it.
// "floor/text_matches" steps what every search for the term reads at least:
// its trigram matches and the links of the tags whose names contain it;
// "floor/prefix_matches_T" and "floor/char_matches_T" the same for terms of
// two characters and one.
//
//   query_bench                 100,000 and 1,000,000 items
//   query_bench --smoke         2,000 items and short timings, for CI
//   query_bench --items=N[,N]   other sizes
//   query_bench --explain       prints each case's statements with SQLite's
//                               query plan instead of timing them
// "floor/fts_count_T" and "floor/fts_limit_T" run the trigram index alone for
// the scale terms (exact count; first 100 rows), "floor/block_read" reads
// every text block once. "blocks/..." time the text blocks' upkeep, rolled
// back: the rebuild every open runs (with none or some blocks listed), the
// build of every block, and a batch flush after new rows with its blocks' part.
//
//   query_bench --scanned       the libraries named as a tree just scanned
//                               (see LibraryShape::scanned_names) and their
//                               cases only: terms whose matches lie together
//                               in name order, from 500,000 matches to 500,
//                               in four orders, alone and with chips (first
//                               request, "layer_cold" the first after another
//                               connection's commit and "layer_cold_second"
//                               the one after it, the same again, the next
//                               page), the
//                               recent view that holds every item, and their
//                               floor, "floor/names_in_order_T": one pass over
//                               every item's folded text held in memory in
//                               name order, counting the term's matches and
//                               keeping the first page's ids
//   query_bench --read-cache-mib=N  gives the read connection a page cache
//                               of N MiB (SQLite's default is 2 MiB), to weigh
//                               it against the text blocks held in memory
//   query_bench --paired        times layer and bare in alternating rounds and
//                               prints the median ratio per case (robust on a
//                               loaded machine); --paired-filter=TEXT keeps the
//                               cases whose name contains TEXT
// Google Benchmark flags (--benchmark_filter, --benchmark_min_time...) apply.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/item_query.h"
#include "db/item_sets.h"
#include "db/library_database.h"
#include "db/search_index.h"
#include "db/library_functions.h"
#include "db/text_blocks.h"
#include "core/names.h"
#include "library_generator.h"

namespace kv = korvane;
namespace q = korvane::db::queries;
using korvane::records::LibraryScope;
using korvane::records::QueryItemsInput;
using korvane::records::QuerySort;
using korvane::records::SmartScope;
using korvane::records::SortDirection;
using korvane::records::SortField;

namespace {

constexpr std::uint32_t kPage = 100;
constexpr const char* kTextFilter = "rapport";
// Terms shorter than a trigram, on the whole library by name.
constexpr const char* kShortTerms[] = {"ra", "e"};
// Terms by how many items they match in the million-item library (about 10,
// 1,000, 100,000, 500,000 and every item), for every order, alone, with the
// most used tag and without it (each in every order).
constexpr const char* kScaleTerms[] = {"99999", "-424", "root-2", "lot-1", "bench"};

[[noreturn]] void die_text(const std::string& what, const std::string& message);

[[noreturn]] void die(const std::string& what, const kv::AppError& error) {
  std::fprintf(stderr, "%s: %s (%s)\n", what.c_str(), error.message.c_str(),
               error.internal_cause.value_or("").c_str());
  std::exit(1);
}

// One open library per size, shared by all its cases for the whole run.
struct Library {
  std::int64_t items = 0;
  std::string path;
  kv::db::Connection connection;
  kv::db::Connection other;  // commits between the cold requests
  kv::bench::LibraryLandmarks marks;
  std::string popular_tag_name;
};

// A bare statement, finalised with its owner.
struct BareStatement {
  sqlite3_stmt* stmt = nullptr;
  BareStatement() = default;
  BareStatement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "prepare failed: %s\n%s\n", sqlite3_errmsg(db), sql.c_str());
      std::exit(1);
    }
  }
  BareStatement(const BareStatement&) = delete;
  BareStatement& operator=(const BareStatement&) = delete;
  ~BareStatement() { sqlite3_finalize(stmt); }
};

void bind_bare(sqlite3_stmt* stmt, const std::vector<q::BoundValue>& values) {
  int index = 0;
  for (const auto& value : values) {
    ++index;
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      sqlite3_bind_int64(stmt, index, *number);
    } else {
      const auto& text = std::get<std::string>(value);
      sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    }
  }
}

// The tag statement of a page of n ids, as the layer builds it.
std::string tag_sql(std::size_t n) {
  std::string sql =
      "SELECT it.item_id, t.id, t.name, t.color, t.icon FROM item_tags it JOIN tags t ON t.id = it.tag_id "
      "WHERE it.item_id IN (";
  for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ",?";
  return sql + ") ORDER BY it.item_id, t.normalized_name, t.id";
}

struct Case {
  std::string name;
  QueryItemsInput input;
};

// One call of the layer.
std::uint64_t layer_once(Library& library, const QueryItemsInput& input) {
  auto page = q::list_items_page(library.connection, input);
  if (!page) die("list_items_page", page.error());
  benchmark::DoNotOptimize(page->items.data());
  return page->total;
}

// The layer's three statements for one input, stepped bare. Prepared once,
// as the layer's are; the page text is the one the layer picks for these
// sizes.
class BareQuery {
 public:
  BareQuery(Library& library, const QueryItemsInput& input) : db_(library.connection.raw()), input_(input) {
    const auto search = kv::db::parse_search(input.query);
    auto scope = q::build_scope_count(input, search);
    if (!scope) die("build_scope_count", scope.error());
    std::optional<std::uint64_t> scope_rows;
    if (*scope) {
      scope_params_ = (*scope)->parameters;
      scope_count_ = std::make_unique<BareStatement>(db_, (*scope)->count_sql);
      scope_rows = static_cast<std::uint64_t>(run_scope_count());
    }
    auto built = q::build_item_query(input, search, scope_rows);
    if (!built) die("build_item_query", built.error());
    built_ = std::move(*built);
    offset_ = input.cursor ? std::stoull(*input.cursor) : 0;
    count_ = std::make_unique<BareStatement>(db_, built_.count_sql);
    run_count();
    walk_ = q::walk_sort_index(input.sort, offset_, input.limit, static_cast<std::uint64_t>(total_),
                               static_cast<std::uint64_t>(table_rows_));
    page_ = std::make_unique<BareStatement>(db_, walk_ ? built_.walk_page_sql : built_.gather_page_sql);
    ids_.reserve(kPage);
  }

  std::int64_t run_once() {
    if (scope_count_) benchmark::DoNotOptimize(run_scope_count());
    run_count();
    sqlite3_stmt* page = page_->stmt;
    bind_bare(page, built_.parameters);
    const int next = static_cast<int>(built_.parameters.size());
    sqlite3_bind_int64(page, next + 1, input_.limit);
    sqlite3_bind_int64(page, next + 2, static_cast<sqlite3_int64>(offset_));
    ids_.clear();
    std::size_t bytes = 0;
    while (sqlite3_step(page) == SQLITE_ROW) {
      ids_.push_back(sqlite3_column_int64(page, 0));
      for (int c = 1; c < 13; ++c) {
        if (sqlite3_column_type(page, c) == SQLITE_TEXT) {
          bytes += static_cast<std::size_t>(sqlite3_column_bytes(page, c));
        } else {
          bytes += static_cast<std::size_t>(sqlite3_column_int64(page, c));
        }
      }
    }
    sqlite3_reset(page);
    if (!ids_.empty()) {
      auto& stmt = tags_[ids_.size()];
      if (!stmt) stmt = std::make_unique<BareStatement>(db_, tag_sql(ids_.size()));
      for (std::size_t i = 0; i < ids_.size(); ++i) sqlite3_bind_int64(stmt->stmt, static_cast<int>(i) + 1, ids_[i]);
      while (sqlite3_step(stmt->stmt) == SQLITE_ROW) {
        bytes += static_cast<std::size_t>(sqlite3_column_int64(stmt->stmt, 0));
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt->stmt, 2));
      }
      sqlite3_reset(stmt->stmt);
    }
    benchmark::DoNotOptimize(bytes);
    return total_;
  }

  bool walk() const { return walk_; }

 private:
  std::int64_t run_scope_count() {
    bind_bare(scope_count_->stmt, scope_params_);
    std::int64_t rows = 0;
    if (sqlite3_step(scope_count_->stmt) == SQLITE_ROW) rows = sqlite3_column_int64(scope_count_->stmt, 0);
    sqlite3_reset(scope_count_->stmt);
    return rows;
  }

  void run_count() {
    bind_bare(count_->stmt, built_.parameters);
    if (sqlite3_step(count_->stmt) == SQLITE_ROW) {
      total_ = sqlite3_column_int64(count_->stmt, 0);
      table_rows_ = sqlite3_column_int64(count_->stmt, 1);
    }
    sqlite3_reset(count_->stmt);
  }

  sqlite3* db_;
  QueryItemsInput input_;
  q::ItemQueryStatements built_;
  std::uint64_t offset_ = 0;
  std::unique_ptr<BareStatement> scope_count_;
  std::vector<q::BoundValue> scope_params_;
  std::unique_ptr<BareStatement> count_;
  std::unique_ptr<BareStatement> page_;
  std::map<std::size_t, std::unique_ptr<BareStatement>> tags_;
  std::vector<std::int64_t> ids_;
  std::int64_t total_ = 0;
  std::int64_t table_rows_ = 0;
  bool walk_ = false;
};

// Each call as a first request: the match sets the layer keeps between
// calls are dropped (a build without them keeps nothing there).
void run_layer(benchmark::State& state, Library* library, QueryItemsInput input) {
  std::uint64_t total = 0;
  for (auto _ : state) {
    library->connection.reader_state().reset();
    total = layer_once(*library, input);
  }
  state.counters["total"] = static_cast<double>(total);
}

// A first request just after another connection committed (the file's
// header rewritten with what it held): what the reader held for the
// library's earlier state is read again. With `second`, the request after
// that one is timed (another text, so that the match sets are not reused).
void run_layer_cold(benchmark::State& state, Library* library, QueryItemsInput input, bool second) {
  if (!library->other) {
    auto other = kv::bench::open_bench_library(library->path);
    if (!other) die("open " + library->path, other.error());
    library->other = std::move(*other);
  }
  BareStatement version(library->other.raw(), "PRAGMA user_version");
  sqlite3_step(version.stmt);
  const std::string rewrite = "PRAGMA user_version = " + std::to_string(sqlite3_column_int64(version.stmt, 0));
  QueryItemsInput before = input;
  before.query = "fichier";
  std::uint64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    library->connection.reader_state().reset();
    if (!library->other.exec(rewrite)) die_text("user_version", "refused");
    if (second) layer_once(*library, before);
    state.ResumeTiming();
    total = layer_once(*library, input);
  }
  state.counters["total"] = static_cast<double>(total);
}

// The next page of a request just answered, as "Charger la suite" asks it.
void run_layer_next(benchmark::State& state, Library* library, QueryItemsInput input) {
  std::uint64_t total = 0;
  QueryItemsInput next = input;
  next.cursor = std::to_string(kPage);
  for (auto _ : state) {
    state.PauseTiming();
    library->connection.reader_state().reset();
    layer_once(*library, input);
    state.ResumeTiming();
    total = layer_once(*library, next);
  }
  state.counters["total"] = static_cast<double>(total);
}

// The same request again, as a list refreshed with nothing changed.
void run_layer_repeat(benchmark::State& state, Library* library, QueryItemsInput input) {
  std::uint64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    library->connection.reader_state().reset();
    layer_once(*library, input);
    state.ResumeTiming();
    total = layer_once(*library, input);
  }
  state.counters["total"] = static_cast<double>(total);
}

void run_bare(benchmark::State& state, Library* library, QueryItemsInput input) {
  BareQuery bare(*library, input);
  std::int64_t total = 0;
  for (auto _ : state) total = bare.run_once();
  state.counters["total"] = static_cast<double>(total);
  state.SetLabel(bare.walk() ? "walk" : "gather");
}

void run_stats_layer(benchmark::State& state, Library* library) {
  for (auto _ : state) {
    auto stats = q::get_library_stats(library->connection);
    if (!stats) die("get_library_stats", stats.error());
    benchmark::DoNotOptimize(stats->total_items);
  }
}

void run_stats_bare(benchmark::State& state, Library* library) {
  BareStatement stmt(library->connection.raw(),
                     "SELECT total, total - (SELECT value FROM derived_state WHERE key = 'tagged_items'), "
                     "(SELECT COUNT(*) FROM items WHERE is_favorite = 1), "
                     "(SELECT COUNT(*) FROM items WHERE status = 'missing'), "
                     "(SELECT COUNT(*) FROM tags) FROM (SELECT COUNT(*) AS total FROM items)");
  for (auto _ : state) {
    std::int64_t sum = 0;
    if (sqlite3_step(stmt.stmt) == SQLITE_ROW)
      for (int c = 0; c < 5; ++c) sum += sqlite3_column_int64(stmt.stmt, c);
    sqlite3_reset(stmt.stmt);
    benchmark::DoNotOptimize(sum);
  }
}

std::string sort_name(const QuerySort& sort) {
  static const char* fields[] = {"name", "addedAt", "modifiedAt", "size"};
  return std::string(fields[static_cast<int>(sort.field)]) + (sort.direction == SortDirection::Asc ? "_asc" : "_desc");
}

// Every scope sorted by name, and every sort of the whole library; each with
// and without a text term, on the first page and on a page deep in the list.
std::vector<Case> cases_for(Library& library) {
  struct Scope {
    const char* name;
    LibraryScope scope;
  };
  const std::vector<Scope> scopes = {
      {"all", {LibraryScope::All{}}},
      {"untagged", {LibraryScope::Untagged{}}},
      {"favorites", {LibraryScope::Favorites{}}},
      {"missing", {LibraryScope::Missing{}}},
      {"tag", {LibraryScope::Tag{library.marks.popular_tag_id}}},
      {"folder", {LibraryScope::Folder{library.marks.virtual_folder_id}}},
      {"directory", {LibraryScope::Directory{library.marks.directory_id}}},
      {"recent", {LibraryScope::Smart{SmartScope::Recent}}},
      {"pdf", {LibraryScope::Smart{SmartScope::Pdf}}},
      {"large", {LibraryScope::Smart{SmartScope::Large}}},
      {"modifiedRecent", {LibraryScope::Smart{SmartScope::ModifiedRecent}}},
  };
  std::vector<std::pair<std::string, QueryItemsInput>> shapes;
  for (const auto& scope : scopes) {
    QueryItemsInput input;
    input.scope = scope.scope;
    input.sort = {SortField::Name, SortDirection::Asc};
    shapes.emplace_back(std::string(scope.name) + "/name_asc", input);
  }
  for (SortField field : {SortField::Name, SortField::AddedAt, SortField::ModifiedAt, SortField::Size}) {
    for (SortDirection direction : {SortDirection::Asc, SortDirection::Desc}) {
      if (field == SortField::Name && direction == SortDirection::Asc) continue;  // listed above
      QueryItemsInput input;
      input.scope = {LibraryScope::All{}};
      input.sort = {field, direction};
      shapes.emplace_back("all/" + sort_name(input.sort), input);
    }
  }

  std::vector<Case> cases;
  auto add = [&](const std::string& shape, const QueryItemsInput& base, const char* text, const std::string& label) {
    QueryItemsInput input = base;
    input.query = text;
    input.limit = kPage;
    auto first = q::list_items_page(library.connection, input);
    if (!first) die("list_items_page", first.error());
    const std::string prefix = "items=" + std::to_string(library.items) + "/" + shape + "/" + label;
    cases.push_back({prefix + "/first", input});
    // Nine tenths into the list, on a page boundary.
    const std::uint64_t deep = first->total / 10 * 9 / kPage * kPage;
    input.cursor = std::to_string(deep);
    cases.push_back({prefix + "/deep", input});
  };
  for (auto& [shape, base] : shapes) {
    add(shape, base, "", "plain");
    add(shape, base, kTextFilter, "text");
  }
  for (const char* term : kShortTerms) add(shapes.front().first, shapes.front().second, term, std::string("text_") + term);
  for (const char* term : kScaleTerms) {
    for (const char* chip : {"", "tag", "-tag"}) {
      for (auto& [shape, base] : shapes) {
        if (shape.rfind("all/", 0) != 0) continue;
        QueryItemsInput input = base;
        input.query = term;
        std::string label = std::string("term_") + term;
        if (*chip != '\0') {
          input.query += std::string(" ") + chip + ":'" + library.popular_tag_name + "'";
          label += std::string("_") + chip;
        }
        input.limit = kPage;
        cases.push_back({"items=" + std::to_string(library.items) + "/" + shape + "/" + label + "/first", input});
      }
    }
  }
  return cases;
}

// Terms of the scanned libraries, by their matches at a million items:
// half the files, every item under a "dossier-" folder, then fewer and
// fewer, each run of matches one stretch of the name order; and the
// extension, spread evenly.
constexpr const char* kScannedTerms[] = {"fichier-1", "dossier", "fichier-1-1", "fichier-1-12", "fichier-1-123", ".pdf"};

std::vector<Case> scanned_cases_for(Library& library) {
  std::vector<Case> cases;
  const std::string prefix = "scanned=" + std::to_string(library.items) + "/";
  for (const char* term : kScannedTerms) {
    for (const char* chip : {"", "tag", "-tag"}) {
      for (const QuerySort sort : {QuerySort{SortField::Name, SortDirection::Asc},
                                   QuerySort{SortField::Name, SortDirection::Desc},
                                   QuerySort{SortField::Size, SortDirection::Desc},
                                   QuerySort{SortField::AddedAt, SortDirection::Desc}}) {
        QueryItemsInput input;
        input.scope = {LibraryScope::All{}};
        input.sort = sort;
        input.limit = kPage;
        input.query = term;
        std::string label = std::string("term_") + term;
        if (*chip != '\0') {
          input.query += std::string(" ") + chip + ":'" + library.popular_tag_name + "'";
          label += std::string("_") + chip;
        }
        cases.push_back({prefix + "all/" + sort_name(sort) + "/" + label + "/first", input});
      }
    }
  }
  for (const SmartScope smart : {SmartScope::Recent}) {
    for (const QuerySort sort :
         {QuerySort{SortField::Name, SortDirection::Asc}, QuerySort{SortField::AddedAt, SortDirection::Desc}}) {
      QueryItemsInput input;
      input.scope = {LibraryScope::Smart{smart}};
      input.sort = sort;
      input.limit = kPage;
      (void)smart;
      cases.push_back({prefix + "recent/" + sort_name(sort) + "/term_plain/first", input});
      input.query = "fichier-1";
      cases.push_back({prefix + "recent/" + sort_name(sort) + "/term_fichier-1/first", input});
    }
  }
  return cases;
}

// Every item's folded key and extension (as the text blocks hold them) in
// name order, in one buffer: the least a search sorted by name reads.
struct NamesInOrder {
  std::string texts;
  std::vector<std::uint32_t> ends;
  std::vector<std::int64_t> ids;
};

NamesInOrder names_in_order(Library& library) {
  NamesInOrder out;
  BareStatement rows(library.connection.raw(),
                     "SELECT id, korvane_case_fold(normalized_path), korvane_case_fold(COALESCE(extension, '')) "
                     "FROM items ORDER BY name COLLATE NOCASE, id");
  while (sqlite3_step(rows.stmt) == SQLITE_ROW) {
    out.ids.push_back(sqlite3_column_int64(rows.stmt, 0));
    out.texts.append(reinterpret_cast<const char*>(sqlite3_column_text(rows.stmt, 1)));
    out.texts += kv::db::kSearchTextEnd;
    out.texts.append(reinterpret_cast<const char*>(sqlite3_column_text(rows.stmt, 2)));
    out.texts += kv::db::kSearchTextEnd;
    out.ends.push_back(static_cast<std::uint32_t>(out.texts.size()));
  }
  return out;
}

void run_names_floor(benchmark::State& state, const NamesInOrder* names, std::string term) {
  std::uint64_t matches = 0;
  std::vector<std::int64_t> page;
  page.reserve(kPage);
  for (auto _ : state) {
    matches = 0;
    page.clear();
    std::size_t item = 0, at = 0;
    while ((at = kv::db::find_text(names->texts, term, at)) != std::string::npos) {
      while (names->ends[item] <= at) ++item;
      ++matches;
      if (page.size() < kPage) page.push_back(names->ids[item]);
      at = names->ends[item++];
    }
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["matches"] = static_cast<double>(matches);
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Layer and bare in alternating rounds (ABBA), thread CPU time per call:
// whatever load the machine carries falls on both sides of each pair, so the
// median of the per-round ratios stays meaningful where separate timings drift.
void paired(Library& library, const Case& c, double budget_seconds) {
  BareQuery bare(library, c.input);
  layer_once(library, c.input);  // warm both
  bare.run_once();
  std::vector<double> layer_times, bare_times, ratios;
  const double start = thread_cpu_seconds();
  for (int round = 0; round < 400; ++round) {
    double t[2];
    for (int side = 0; side < 2; ++side) {
      const bool layer_first = round % 2 == 0;
      const bool layer = (side == 0) == layer_first;
      const double before = thread_cpu_seconds();
      if (layer) {
        layer_once(library, c.input);
      } else {
        bare.run_once();
      }
      t[layer ? 0 : 1] = thread_cpu_seconds() - before;
    }
    layer_times.push_back(t[0]);
    bare_times.push_back(t[1]);
    if (t[1] > 0) ratios.push_back(t[0] / t[1]);
    if (round >= 4 && thread_cpu_seconds() - start > budget_seconds) break;
  }
  std::printf("%-62s %6zu %10.3fms %10.3fms %7.3f  %s\n", c.name.c_str(), layer_times.size(),
              median(layer_times) * 1e3, median(bare_times) * 1e3, median(ratios), bare.walk() ? "walk" : "gather");
  std::fflush(stdout);
}

void print_plan(sqlite3* db, const std::string& sql, const std::vector<q::BoundValue>& values, bool page) {
  BareStatement stmt(db, "EXPLAIN QUERY PLAN " + sql);
  bind_bare(stmt.stmt, values);
  if (page) {
    sqlite3_bind_int64(stmt.stmt, static_cast<int>(values.size()) + 1, kPage);
    sqlite3_bind_int64(stmt.stmt, static_cast<int>(values.size()) + 2, 0);
  }
  std::printf("  %s\n", sql.c_str());
  while (sqlite3_step(stmt.stmt) == SQLITE_ROW)
    std::printf("    %d %d %s\n", sqlite3_column_int(stmt.stmt, 0), sqlite3_column_int(stmt.stmt, 1),
                reinterpret_cast<const char*>(sqlite3_column_text(stmt.stmt, 3)));
}

void explain(Library& library, const Case& c) {
  const auto search = kv::db::parse_search(c.input.query);
  auto built = q::build_item_query(c.input, search);
  if (!built) die("build_item_query", built.error());
  auto page = q::list_items_page(library.connection, c.input);
  if (!page) die("list_items_page", page.error());
  auto stats = q::get_library_stats(library.connection);
  if (!stats) die("get_library_stats", stats.error());
  const std::uint64_t offset = c.input.cursor ? std::stoull(*c.input.cursor) : 0;
  const bool walk = q::walk_sort_index(c.input.sort, offset, c.input.limit, page->total, stats->total_items);
  std::printf("%s: total %llu, page %s\n", c.name.c_str(), static_cast<unsigned long long>(page->total),
              walk ? "walk" : "gather");
  print_plan(library.connection.raw(), built->count_sql, built->parameters, false);
  print_plan(library.connection.raw(), walk ? built->walk_page_sql : built->gather_page_sql, built->parameters, true);
}

// What every search for the term reads at least: its matches in the trigram
// index and the links of the tags whose names contain it, stepped bare; for
// a short term, the matches of its trigrams or of its character.
void run_floor(benchmark::State& state, Library* library, const std::string& sql) {
  BareStatement matches(library->connection.raw(), sql);
  std::int64_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    while (sqlite3_step(matches.stmt) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(matches.stmt, 0));
      ++rows;
    }
    sqlite3_reset(matches.stmt);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// Reading every text block and looking through it for a byte that no text
// holds: the least a scan of the blocks costs (none before they existed).
void run_block_floor(benchmark::State& state, Library* library) {
  BareStatement exists(library->connection.raw(),
                       "SELECT COUNT(*) FROM sqlite_master WHERE name = 'item_text_blocks'");
  sqlite3_step(exists.stmt);
  if (sqlite3_column_int64(exists.stmt, 0) == 0) {
    state.SkipWithError("no text blocks in this build");
    return;
  }
  BareStatement blocks(library->connection.raw(), "SELECT data FROM item_text_blocks");
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    while (sqlite3_step(blocks.stmt) == SQLITE_ROW) {
      const void* data = sqlite3_column_blob(blocks.stmt, 0);
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(blocks.stmt, 0));
      benchmark::DoNotOptimize(std::memchr(data, 0x02, size));
      bytes += size;
    }
    sqlite3_reset(blocks.stmt);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

[[noreturn]] void die_text(const std::string& what, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), message.c_str());
  std::exit(1);
}

void exec_or_die(Library& library, const std::string& sql) {
  if (auto done = library.connection.exec(sql); !done) die_text(sql, done.error().detail);
}

std::int64_t largest_id(Library& library) {
  BareStatement largest(library.connection.raw(), "SELECT MAX(id) FROM items");
  sqlite3_step(largest.stmt);
  return sqlite3_column_int64(largest.stmt, 0);
}

// The text blocks' upkeep, each round rolled back: what every open runs
// (`pending_every` > 0: with every such block listed, as writes outside the
// batch writer leave them), or the build of every block (`whole`: the flush
// of a first scan, the rebuild of the derived structures).
void run_block_rebuild(benchmark::State& state, Library* library, std::int64_t pending_every, bool whole) {
  const std::int64_t highest = largest_id(*library);
  for (auto _ : state) {
    state.PauseTiming();
    exec_or_die(*library, "BEGIN");
    if (pending_every > 0)
      exec_or_die(*library, "INSERT OR IGNORE INTO item_text_pending (block) SELECT block FROM item_text_blocks "
                            "WHERE block % " + std::to_string(pending_every) + " = 0");
    state.ResumeTiming();
    if (auto done = kv::db::rebuild_text_blocks(library->connection, whole ? 0 : highest); !done)
      die_text("rebuild_text_blocks", done.error().detail);
    state.PauseTiming();
    exec_or_die(*library, "ROLLBACK");
    state.ResumeTiming();
  }
  state.counters["pending_blocks"] =
      pending_every > 0 ? static_cast<double>((highest >> kv::db::kBlockShift) / pending_every + 1) : 0;
}

// The batch writer's flush after `rows` new items above the largest id (a
// watcher batch of new files), rolled back: the whole flush (trigram and
// character indexes, text blocks), or the text blocks' part of it alone.
void run_batch_flush(benchmark::State& state, Library* library, std::int64_t rows, bool blocks_only) {
  const std::int64_t highest = largest_id(*library);
  const std::string copy =
      "INSERT INTO items (stable_key, path, normalized_path, parent_path, name, extension, item_kind, identity_kind, "
      "size_bytes, modified_at, added_at, last_seen_at, status, is_favorite, watch_root_id) "
      "SELECT 'flush:' || stable_key, path || '-new', normalized_path || '-new', parent_path, name || '-new', "
      "extension, item_kind, identity_kind, size_bytes, modified_at, added_at, last_seen_at, status, is_favorite, "
      "watch_root_id FROM items WHERE id > " + std::to_string(highest - rows) + " ORDER BY id";
  for (auto _ : state) {
    state.PauseTiming();
    exec_or_die(*library, "BEGIN");
    auto deferred = kv::db::DeferredSearchIndex::begin(library->connection);
    if (!deferred) die_text("defer", deferred.error().detail);
    exec_or_die(*library, copy);
    state.ResumeTiming();
    auto done = blocks_only ? kv::db::rebuild_text_blocks(library->connection, highest) : deferred->flush();
    if (!done) die_text("flush", done.error().detail);
    state.PauseTiming();
    if (blocks_only) (void)deferred->flush();
    exec_or_die(*library, "ROLLBACK");
    state.ResumeTiming();
  }
}

// The trigram index alone for a term: its exact count, and its first rows.
std::string fts_count_sql(const std::string& term) {
  return "SELECT COUNT(*) FROM item_search WHERE item_search MATCH '\"" + term + "\"'";
}
std::string fts_limit_sql(const std::string& term) {
  return "SELECT rowid FROM item_search WHERE item_search MATCH '\"" + term + "\"' LIMIT 100";
}

// The links of the tags whose names hold the term.
std::string tag_links_sql(const std::string& term) {
  return " UNION ALL SELECT it.item_id FROM tags t CROSS JOIN item_tags it ON it.tag_id = t.id "
         "WHERE t.normalized_name LIKE '%" + term + "%'";
}

std::string text_floor_sql() {
  return std::string("SELECT rowid FROM item_search WHERE item_search MATCH '\"") + kTextFilter + "\"'" +
         tag_links_sql(kTextFilter);
}

// The character's own list only: where it holds nearly every item, the few
// tagged items it lacks are tested instead of reading the tags' links.
std::string char_floor_sql(const std::string& term) {
  return "SELECT rowid FROM item_chars WHERE item_chars MATCH korvane_char_words('" + term + "')";
}

std::string prefix_floor_sql(const std::string& term) {
  return "SELECT s.rowid FROM temp.item_search_terms v CROSS JOIN item_search s ON s.item_search MATCH "
         "('\"' || v.term || '\"') WHERE v.term >= '" + term + "' AND v.term <= '" + term +
         "' || char(1114111, 1114111)" + tag_links_sql(term);
}

// Prints, after the usual report, each case's layer time over its bare time.
// CPU time, the least of the repetitions: on a shared machine that is the
// figure other processes disturb least.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const double cpu = run.GetAdjustedCPUTime();
      auto [it, fresh] = times_.emplace(run.run_name.function_name, cpu);
      if (!fresh && cpu < it->second) it->second = cpu;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-70s %12s %12s %8s\n", "case (least CPU time of the repetitions)", "layer", "bare", "ratio");
    for (const auto& [name, layer] : times_) {
      const auto slash = name.rfind("/layer");
      if (slash == std::string::npos || slash + 6 != name.size()) continue;
      const std::string stem = name.substr(0, slash);
      const auto bare = times_.find(stem + "/bare");
      if (bare == times_.end() || bare->second <= 0) continue;
      // Every case reports in microseconds.
      std::printf("%-70s %10.3fms %10.3fms %8.3f\n", stem.c_str(), layer / 1e3, bare->second / 1e3,
                  layer / bare->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::int64_t> sizes = {100000, 1000000};
  std::vector<char*> rest;
  bool explain_only = false;
  bool paired_only = false;
  bool scanned = false;
  std::string paired_filter;
  std::int64_t read_cache_mib = 0;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--explain") == 0) {
      explain_only = true;
    } else if (std::strcmp(argv[i], "--scanned") == 0) {
      scanned = true;
    } else if (std::strcmp(argv[i], "--paired") == 0) {
      paired_only = true;
    } else if (std::strncmp(argv[i], "--paired-filter=", 16) == 0) {
      paired_filter = argv[i] + 16;
    } else if (std::strncmp(argv[i], "--read-cache-mib=", 17) == 0) {
      read_cache_mib = std::strtoll(argv[i] + 17, nullptr, 10);
    } else if (std::strcmp(argv[i], "--smoke") == 0) {
      sizes = {2000};
    } else if (std::strncmp(argv[i], "--items=", 8) == 0) {
      sizes.clear();
      for (char* p = argv[i] + 8; *p != '\0';) {
        sizes.push_back(std::strtoll(p, &p, 10));
        if (*p == ',') ++p;
      }
    } else {
      rest.push_back(argv[i]);
    }
  }
  // A smoke run only has to show that every case runs: one short timing each,
  // unless the caller asks for more.
  std::string smoke_time = "--benchmark_min_time=0.01";
  const bool timed = std::any_of(rest.begin(), rest.end(),
                                 [](const char* arg) { return std::strncmp(arg, "--benchmark_min_time", 20) == 0; });
  if (sizes == std::vector<std::int64_t>{2000} && !timed) rest.push_back(smoke_time.data());
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());

  std::vector<std::unique_ptr<Library>> libraries;
  for (const std::int64_t items : sizes) {
    kv::bench::LibraryShape shape;
    shape.items = items;
    shape.scanned_names = scanned;
    auto path = kv::bench::cached_library(shape);
    if (!path) die("cached_library", path.error());
    auto library = std::make_unique<Library>();
    library->items = items;
    library->path = *path;
    auto connection = kv::bench::open_bench_library(*path);
    if (!connection) die("open " + *path, connection.error());
    // The item list is read through the program's read connection.
    if (auto read = kv::db::configure_read_connection(*connection); !read) die("configure_read_connection", read.error());
    if (read_cache_mib > 0 && !connection->exec("PRAGMA cache_size = -" + std::to_string(read_cache_mib * 1024)))
      die_text("cache_size", "refused");
    library->connection = std::move(*connection);
    auto marks = kv::bench::find_landmarks(library->connection);
    if (!marks) die("find_landmarks", marks.error());
    library->marks = *marks;
    {
      BareStatement name(library->connection.raw(), "SELECT name FROM tags WHERE id = ?1");
      sqlite3_bind_int64(name.stmt, 1, marks->popular_tag_id);
      if (sqlite3_step(name.stmt) == SQLITE_ROW)
        library->popular_tag_name = reinterpret_cast<const char*>(sqlite3_column_text(name.stmt, 0));
    }
    Library* raw = library.get();
    if (scanned) {
      for (auto& c : scanned_cases_for(*raw)) {
        benchmark::RegisterBenchmark((c.name + "/layer").c_str(), run_layer, raw, c.input)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((c.name + "/layer_cold").c_str(), run_layer_cold, raw, c.input, false)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((c.name + "/layer_cold_second").c_str(), run_layer_cold, raw, c.input, true)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((c.name + "/layer_repeat").c_str(), run_layer_repeat, raw, c.input)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((c.name + "/layer_next").c_str(), run_layer_next, raw, c.input)
            ->Unit(benchmark::kMicrosecond);
      }
      static std::vector<std::unique_ptr<NamesInOrder>> held;
      held.push_back(std::make_unique<NamesInOrder>(names_in_order(*raw)));
      for (const std::string term : kScannedTerms)
        benchmark::RegisterBenchmark(("scanned=" + std::to_string(items) + "/floor/names_in_order_" + term).c_str(),
                                     run_names_floor, held.back().get(), kv::case_fold(term))
            ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("scanned=" + std::to_string(items) + "/floor/block_read").c_str(),
                                   run_block_floor, raw)
          ->Unit(benchmark::kMicrosecond);
      libraries.push_back(std::move(library));
      continue;
    }
    if (explain_only) {
      for (const auto& c : cases_for(*raw))
        if (c.name.ends_with("/first")) explain(*raw, c);
      continue;
    }
    if (paired_only) {
      std::printf("%-62s %6s %12s %12s %7s\n", "case (medians of paired rounds, thread CPU time)", "rounds",
                  "layer", "bare", "ratio");
      for (const auto& c : cases_for(*raw))
        if (c.name.find(paired_filter) != std::string::npos) paired(*raw, c, 1.0);
      continue;
    }
    for (auto& c : cases_for(*raw)) {
      benchmark::RegisterBenchmark((c.name + "/layer").c_str(), run_layer, raw, c.input)->Unit(benchmark::kMicrosecond);
      if (c.name.find("/term_") != std::string::npos)
        benchmark::RegisterBenchmark((c.name + "/layer_next").c_str(), run_layer_next, raw, c.input)
            ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((c.name + "/bare").c_str(), run_bare, raw, c.input)->Unit(benchmark::kMicrosecond);
    }
    const std::string floor = "items=" + std::to_string(items) + "/floor/";
    benchmark::RegisterBenchmark((floor + "text_matches").c_str(), run_floor, raw, text_floor_sql())
        ->Unit(benchmark::kMicrosecond);
    for (const std::string term : kShortTerms) {
      const bool one = term.size() == 1;
      benchmark::RegisterBenchmark((floor + (one ? "char_matches_" : "prefix_matches_") + term).c_str(), run_floor, raw,
                                   one ? char_floor_sql(term) : prefix_floor_sql(term))
          ->Unit(benchmark::kMicrosecond);
    }
    for (const std::string term : kScaleTerms) {
      benchmark::RegisterBenchmark((floor + "fts_count_" + term).c_str(), run_floor, raw, fts_count_sql(term))
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((floor + "fts_limit_" + term).c_str(), run_floor, raw, fts_limit_sql(term))
          ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark((floor + "block_read").c_str(), run_block_floor, raw)->Unit(benchmark::kMicrosecond);
    const std::string blocks = "items=" + std::to_string(items) + "/blocks/";
    benchmark::RegisterBenchmark((blocks + "open_none_pending").c_str(), run_block_rebuild, raw, 0, false)
        ->Unit(benchmark::kMicrosecond);
    for (const std::int64_t every : {std::int64_t{1000}, std::int64_t{100}, std::int64_t{10}})
      benchmark::RegisterBenchmark((blocks + "open_every_" + std::to_string(every) + "th_pending").c_str(),
                                   run_block_rebuild, raw, every, false)
          ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((blocks + "rebuild_all").c_str(), run_block_rebuild, raw, 0, true)
        ->Unit(benchmark::kMicrosecond);
    for (const std::int64_t rows : {std::int64_t{256}, std::int64_t{10000}}) {
      benchmark::RegisterBenchmark((blocks + "flush_" + std::to_string(rows) + "_new").c_str(), run_batch_flush, raw,
                                   rows, false)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((blocks + "flush_" + std::to_string(rows) + "_new_blocks_part").c_str(),
                                   run_batch_flush, raw, rows, true)
          ->Unit(benchmark::kMicrosecond);
    }
    const std::string stats = "items=" + std::to_string(items) + "/stats";
    benchmark::RegisterBenchmark((stats + "/layer").c_str(), run_stats_layer, raw)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((stats + "/bare").c_str(), run_stats_bare, raw)->Unit(benchmark::kMicrosecond);
    libraries.push_back(std::move(library));
  }

  if (explain_only || paired_only) return 0;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
