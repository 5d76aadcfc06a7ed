// The sidebar lists on generated libraries: every tag with its usage count,
// and every virtual folder with its placement and child counts. Each runs
// through the query layer ("layer") and as the same SQL stepped bare through
// the SQLite C API ("bare"), so the difference is what the layer adds.
// Beside them, the two batch writes at their largest (10,000 items), each
// timed as a round trip (file then unfile) on a scratch copy of the library.
//
//   tags_folders_bench                 100,000 and 1,000,000 items
//   tags_folders_bench --smoke         2,000 items, for CI
//   tags_folders_bench --items=N[,N]   other sizes
// Google Benchmark flags (--benchmark_filter, --benchmark_min_time...) apply.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_files.h"
#include "db/folder_assignment.h"
#include "db/folders.h"
#include "db/item_tags.h"
#include "db/tags.h"
#include "library_generator.h"

namespace kv = korvane;

namespace {

// Ends the process with status 1, so a failed setup or query fails the whole run rather than
// leaving a time for work that was not done. As it does not return, callers use the result right
// after the check, with no else branch.
[[noreturn]] void die(const std::string& what, const kv::AppError& error) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), error.message.c_str());
  std::exit(1);
}

// The registered cases hold a plain pointer to this object, so it must keep its address and stay
// alive until the benchmarks have run.
struct Library {
  std::int64_t items = 0;
  kv::db::Connection connection;
};

// A copy of a generated library that the write cases may change, removed
// when the run ends.
struct Scratch {
  std::string path;
  kv::db::Connection connection;
  // The connection is closed by hand because members are destroyed only after this body, and the
  // files should go once SQLite has let go of them. The empty suffix names the database itself,
  // the other two the side files of SQLite's write-ahead log. A file that cannot be removed does
  // not stop the clean-up.
  ~Scratch() {
    (void)connection.close();
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ignored);
  }
};

// Also the smallest library that gets write cases. The names of those cases spell out 10000, so
// they must change along with it.
constexpr std::int64_t kBatch = 10000;

// Ids 1 to 10000: index 0 holds 1 and index 9999 holds 10000. This counts on the library numbering
// its items from 1 without gaps and holding at least kBatch of them, hence the size check in main.
std::vector<std::int64_t> first_items() {
  std::vector<std::int64_t> ids(kBatch);
  for (std::int64_t i = 0; i < kBatch; ++i) ids[static_cast<std::size_t>(i)] = i + 1;
  return ids;
}

// Removing what was just assigned leaves the tag on none of these items, so every iteration meets
// the same starting state and has real changes to make. The reported time covers both calls; the
// id lists are built before the loop and are not timed.
void run_tag_round_trip(benchmark::State& state, Scratch* scratch, std::int64_t tag_id) {
  const auto items = first_items();
  const std::vector<std::int64_t> tags{tag_id};
  namespace q = kv::db::queries;
  for (auto _ : state) {
    auto added = q::change_item_tags(scratch->connection, items, tags, q::TagChangeMode::Assign);
    if (!added) die("assign", added.error());
    auto removed = q::change_item_tags(scratch->connection, items, tags, q::TagChangeMode::Remove);
    if (!removed) die("remove", removed.error());
    benchmark::DoNotOptimize(removed->changed_associations);
  }
}

void run_folder_round_trip(benchmark::State& state, Scratch* scratch, std::int64_t folder_id) {
  const auto items = first_items();
  for (auto _ : state) {
    auto filed = kv::db::folders::assign_items_to_folder(scratch->connection, items, folder_id);
    if (!filed) die("file", filed.error());
    // An empty target takes the items out of their folder, so the next iteration again has all of
    // them to file.
    auto unfiled = kv::db::folders::assign_items_to_folder(scratch->connection, items, std::nullopt);
    if (!unfiled) die("unfile", unfiled.error());
    benchmark::DoNotOptimize(unfiled->changed_items);
  }
}

// The statements the layer runs, kept here byte for byte.
constexpr const char* kTagsSql =
    "SELECT t.id, t.name, t.normalized_name, t.color, t.icon, "
    "(SELECT COUNT(*) FROM item_tags it WHERE it.tag_id = t.id), t.created_at, t.updated_at "
    "FROM tags t ORDER BY t.normalized_name, t.id";
// The same answer from a LEFT JOIN grouped by tag: the shape the layer does
// not use, kept to show why.
constexpr const char* kTagsGroupedSql =
    "SELECT t.id, t.name, t.normalized_name, t.color, t.icon, COUNT(it.item_id), t.created_at, "
    "t.updated_at FROM tags t LEFT JOIN item_tags it ON it.tag_id = t.id GROUP BY t.id "
    "ORDER BY t.normalized_name, t.id";
// Two separate subqueries, since joining both tables at once would multiply their rows: a folder
// with 3 items and 2 children would give 6 joined rows, and plain counts of 6 for both.
constexpr const char* kFoldersSql =
    "SELECT f.id, f.parent_id, f.name, f.normalized_name, f.color, f.is_pinned, "
    "(SELECT COUNT(*) FROM item_virtual_folders ivf WHERE ivf.folder_id = f.id), "
    "(SELECT COUNT(*) FROM virtual_folders child WHERE child.parent_id = f.id), "
    "f.created_at, f.updated_at FROM virtual_folders f ORDER BY f.normalized_name, f.id";

void run_tags_layer(benchmark::State& state, Library* library) {
  std::size_t rows = 0;
  for (auto _ : state) {
    auto tags = kv::db::queries::list_tags(library->connection);
    if (!tags) die("list_tags", tags.error());
    // Overwritten, not summed, so the counter shows the length of one list however many iterations
    // ran.
    rows = tags->size();
    benchmark::DoNotOptimize(tags->data());
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void run_folders_layer(benchmark::State& state, Library* library) {
  std::size_t rows = 0;
  for (auto _ : state) {
    auto folders = kv::db::folders::list_virtual_folders(library->connection);
    if (!folders) die("list_virtual_folders", folders.error());
    rows = folders->size();
    benchmark::DoNotOptimize(folders->data());
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// Steps every row and touches every column, as a reader of the records would.
void run_bare(benchmark::State& state, Library* library, const char* sql) {
  sqlite3* db = library->connection.raw();
  sqlite3_stmt* stmt = nullptr;
  // Prepared once, outside the timed loop, so the bare figure covers stepping and reading but not
  // parsing or planning. The persistent flag tells SQLite that the statement will be kept and
  // reused.
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare failed: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    std::size_t bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      ++rows;
      for (int c = 0, n = sqlite3_column_count(stmt); c < n; ++c) {
        // The type is asked first because each read converts when it does not match: asking an
        // integer for its byte length would turn it into text. A NULL goes through the integer
        // branch and adds 0. The sum means nothing in itself; it only gives the reads a result
        // that is used.
        if (sqlite3_column_type(stmt, c) == SQLITE_TEXT) {
          bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
        } else {
          bytes += static_cast<std::size_t>(sqlite3_column_int64(stmt, c));
        }
      }
    }
    // Rewinds the statement so that the next iteration starts again at the first row.
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(stmt);
  state.counters["rows"] = static_cast<double>(rows);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::int64_t> sizes = {100000, 1000000};
  std::vector<char*> rest;
  bool smoke = false;
  // Starts at 0 so that the program name stays first in `rest`, where Google Benchmark expects it.
  // Of `--smoke` and `--items`, the later one decides the sizes.
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      smoke = true;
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
  kv::bench::BenchmarkArguments args(static_cast<int>(rest.size()), rest.data(), smoke);
  benchmark::Initialize(&args.argc(), args.argv());

  // These own what the registered cases point to, so they must outlive RunSpecifiedBenchmarks.
  // Growing either vector moves the pointers, not the objects behind them.
  std::vector<std::unique_ptr<Library>> libraries;
  std::vector<std::unique_ptr<Scratch>> scratches;
  for (const std::int64_t items : sizes) {
    kv::bench::LibraryShape shape;
    shape.items = items;
    auto path = kv::bench::cached_library(shape);
    if (!path) die("cached_library", path.error());
    auto library = std::make_unique<Library>();
    library->items = items;
    auto connection = kv::bench::open_bench_library(*path);
    if (!connection) die("open " + *path, connection.error());
    library->connection = std::move(*connection);
    Library* raw = library.get();
    const std::string prefix = "items=" + std::to_string(items);
    // Google Benchmark keeps its own copy of the name, so the temporary string need only last for
    // this call. The arguments after the function are stored and passed to it on each run.
    benchmark::RegisterBenchmark((prefix + "/list_tags/layer").c_str(), run_tags_layer, raw)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((prefix + "/list_tags/bare").c_str(), run_bare, raw, kTagsSql)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((prefix + "/list_tags/bare_grouped_join").c_str(), run_bare, raw,
                                 kTagsGroupedSql)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((prefix + "/list_virtual_folders/layer").c_str(), run_folders_layer, raw)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((prefix + "/list_virtual_folders/bare").c_str(), run_bare, raw, kFoldersSql)
        ->Unit(benchmark::kMicrosecond);
    libraries.push_back(std::move(library));

    // The smoke size of 2,000 stops here: it gets the list cases but no scratch copy. Exactly
    // 10,000 items is enough to go on.
    if (items < kBatch) continue;
    auto scratch = std::make_unique<Scratch>();
    // The size keeps the copies of one run apart and the process id those of runs side by side, as
    // in `.scratch-100000-4321.sqlite3`.
    scratch->path = kv::bench::bench_cache_dir() + "/.scratch-" + std::to_string(items) + "-" +
                    std::to_string(::getpid()) + ".sqlite3";
    std::error_code ec;
    std::filesystem::copy_file(*path, scratch->path, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) die("copy " + *path, kv::io_error());
    auto copy = kv::bench::open_bench_library(scratch->path);
    if (!copy) die("open " + scratch->path, copy.error());
    scratch->connection = std::move(*copy);
    // The tag and the folder are made before any timing and start with no items. Their ids are
    // passed by value, so these results may go out of scope before the cases run.
    auto tag = kv::db::queries::create_tag(scratch->connection, {"Banc d’essai", "#123456", {}});
    if (!tag) die("create_tag", tag.error());
    auto folder = kv::db::folders::create_virtual_folder(scratch->connection, {"Banc d’essai", {}, "#123456", false});
    if (!folder) die("create_virtual_folder", folder.error());
    benchmark::RegisterBenchmark((prefix + "/assign_and_remove_tags_10000").c_str(), run_tag_round_trip,
                                 scratch.get(), tag->id)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "/file_and_unfile_10000").c_str(), run_folder_round_trip,
                                 scratch.get(), folder->id)
        ->Unit(benchmark::kMillisecond);
    scratches.push_back(std::move(scratch));
  }

  // By now the libraries of all sizes are made and open, even those whose cases a filter leaves
  // out.
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
