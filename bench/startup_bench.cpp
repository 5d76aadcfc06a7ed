// The start of a library of N files, as a launch meets it: `initialize_app`
// (open, checks, statistics, the watcher's start, the start-up rescan
// launched) up to the answer of the first item page the window asks for.
// The library is a real scan of scan_bench's wide tree (20 x 100 folders,
// /tmp/korvane-scan-wide-bench-N), made once and kept with its settings as a
// user has them (watch changes, rescan at start-up) in
// $KORVANE_BENCH_CACHE/startup-wide-N (default /tmp/korvane-bench-cache).
// Interleaved rounds of:
//   launch   initialize_app_in on a fresh state up to its answer, then the
//            first query_items page; the start-up rescan it launched is
//            cancelled and awaited before the library is closed;
//   steps    the open's steps one by one on a bare connection: open,
//            quick_check (and, for comparison, the same check on the
//            writer's connection, as the open ran it before), pragmas,
//            migrations, schema check, derived structures, rows re-owned,
//            settings and statistics;
//   check    `PRAGMA quick_check` alone on a fresh read-only connection with
//            SQLite's defaults.
// Medians of the rounds. Goal: launch to first page <= 2 s.
//
//   startup_bench [--files=N] [--rounds=R]      N = 1,000,000, R = 5
//   startup_bench --files=2000 --rounds=1       a quick check of the bench
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "bench_app.h"
#include "bench_files.h"
#include "commands/app.h"
#include "app/app_handle.h"
#include "commands/library.h"
#include "commands/scans.h"
#include "db/library_schema.h"
#include "db/migrations.h"
#include "db/item_sets.h"
#include "db/settings_queries.h"
#include "db/watch_roots.h"
#include "platform/recording_launcher.h"
#include "app/app_init.h"
#include "app/events.h"
#include "app/runtime.h"
#include "app/state.h"
#include "watcher/watcher_service.h"

namespace kv = korvane;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "startup_bench: %s\n", what.c_str());
  std::exit(1);
}

// Counts the scans that ended.
class ScanSink final : public kv::EventSink {
 public:
  kv::Status emit(std::string_view event, std::string) override {
    if (event != kv::events::kScanCompleted) return {};
    std::lock_guard lock(mutex_);
    ++completed_;
    changed_.notify_all();
    return {};
  }
  bool wait_completed(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(10), [&] { return completed_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t completed_ = 0;
};

using Launch = kv::bench::Launch<ScanSink>;

kv::records::QueryItemsInput first_page() {
  kv::records::QueryItemsInput input;
  input.limit = 100;
  return input;
}

// The scanned library, made on first use.
std::string ensure_library(std::int64_t files) {
  const std::string tree = kv::bench::ensure_file_tree("scan-wide", files, 100);
  const char* cache = std::getenv("KORVANE_BENCH_CACHE");
  const std::string folder =
      std::string(cache != nullptr ? cache : "/tmp/korvane-bench-cache") + "/startup-wide-" + std::to_string(files);
  if (fs::exists(folder + "/.complete")) return folder;
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::fprintf(stderr, "scanning %s into %s\n", tree.c_str(), folder.c_str());
  const auto start = Clock::now();
  {
    Launch app;
    if (!kv::commands::initialize_app_in(app.handle, folder)) fail("cannot create the library");
    kv::records::AddFolderInput input;
    input.path = tree;
    input.recursive = true;
    if (!kv::commands::add_folder(input, app.handle)) fail("add_folder failed");
    if (!app.events.wait_completed(1)) fail("the scan did not end");
    while (app.state.is_scan_active().value_or(false)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "scanned in %.1f s\n", seconds_since(start));
  std::ofstream(folder + "/.complete") << "ok";
  return folder;
}

std::map<std::string, std::vector<double>> g_times;

void launch_round(const std::string& folder) {
  Launch app;
  const auto start = Clock::now();
  auto status = kv::commands::initialize_app_in(app.handle, folder);
  if (!status) fail("initialize_app: " + status.error().message);
  const double answered = seconds_since(start);
  auto page = kv::commands::query_items(app.state, first_page());
  if (!page) fail("query_items: " + page.error().message);
  const double shown = seconds_since(start);
  g_times["launch: initialize_app answered"].push_back(answered);
  g_times["launch: first page answered"].push_back(shown);
  // The start-up rescan, if it started, is stopped before the next round.
  if (auto snapshot = app.state.indexer_status_snapshot(); snapshot && snapshot->active_scan_id) {
    (void)app.state.request_scan_cancel(*snapshot->active_scan_id);
  }
  while (app.state.is_scan_active().value_or(false)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// initialize_app's own parts, one after the other as it runs them.
void parts_round(const std::string& folder) {
  Launch app;
  const std::string path = folder + "/" + std::string(kv::commands::kDatabaseFileName);
  auto timed = [&](const char* name, const std::function<bool()>& part) {
    const auto start = Clock::now();
    if (!part()) fail(name);
    g_times[std::string("parts: ") + name].push_back(seconds_since(start));
  };
  kv::state::InitializeOutcome opened;
  timed("open", [&] {
    auto outcome = app.state.library.initialize(path);
    if (outcome) opened = *outcome;
    return outcome.has_value();
  });
  timed("status and statistics",
        [&] { return app.state.app_status(opened.is_first_run, false, false, opened.status).has_value(); });
  timed("watcher start", [&] { return kv::watcher::restart_watcher(app.watcher, app.handle).has_value(); });
  timed("first page", [&] { return kv::commands::query_items(app.state, first_page()).has_value(); });
}

void steps_round(const std::string& folder) {
  namespace db = kv::db;
  const std::string path = folder + "/" + std::string(kv::commands::kDatabaseFileName);
  auto connection = db::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!connection) fail("open");
  auto timed = [&](const char* name, const std::function<kv::Status()>& step) {
    const auto start = Clock::now();
    if (auto done = step(); !done) fail(std::string(name) + ": " + done.error().message);
    g_times[std::string("steps: ") + name].push_back(seconds_since(start));
  };
  timed("quick_check on the writer (the open's check before)", [&] { return db::quick_check(*connection); });
  timed("quick_check", [&] { return db::quick_check_file(path); });
  timed("pragmas", [&] { return db::configure_connection(*connection); });
  timed("migrations", [&]() -> kv::Status {
    KV_CHECK(db::run_migrations(*connection));
    return {};
  });
  timed("schema check", [&]() -> kv::Status {
    KV_CHECK(db::accept_library_schema(*connection, db::SchemaOrigin::Library));
    return {};
  });
  timed("derived structures", [&] { return db::ensure_derived_structures(*connection); });
  timed("rows re-owned", [&] { return db::queries::reown_items(*connection); });
  timed("settings", [&]() -> kv::Status {
    KV_CHECK(db::queries::get_settings(*connection));
    return {};
  });
  timed("statistics", [&]() -> kv::Status {
    KV_CHECK(db::queries::get_library_stats(*connection));
    return {};
  });
  (void)connection->close();
}

void check_round(const std::string& folder) {
  const std::string path = folder + "/" + std::string(kv::commands::kDatabaseFileName);
  auto connection = kv::db::Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!connection) fail("open");
  const auto start = Clock::now();
  auto check = connection->prepare_uncached("PRAGMA quick_check");
  if (!check || !check->step_row()) fail("quick_check");
  g_times["floor: quick_check alone"].push_back(seconds_since(start));
  (void)connection->close();
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = kv::bench::take_smoke_flag(argc, argv);
  const std::int64_t files = kv::bench::take_count_flag(argc, argv, "--files", smoke ? 2000 : 1'000'000);
  const std::int64_t rounds = kv::bench::take_count_flag(argc, argv, "--rounds", smoke ? 1 : 5);
  const std::string folder = ensure_library(files);
  kv::bench::warm_tree(kv::bench::ensure_file_tree("scan-wide", files, 100));
  for (std::int64_t r = 0; r < rounds; ++r) {
    launch_round(folder);
    parts_round(folder);
    steps_round(folder);
    check_round(folder);
    std::fprintf(stderr, "round %lld: launch to first page %.3f s\n", static_cast<long long>(r + 1),
                 g_times["launch: first page answered"].back());
  }
  for (const auto& [name, values] : g_times) {
    std::printf("%-40s median %8.3f s  (", name.c_str(), median(values));
    for (std::size_t i = 0; i < values.size(); ++i) std::printf(i == 0 ? "%.3f" : " %.3f", values[i]);
    std::printf(")\n");
  }
  const double shown = median(g_times["launch: first page answered"]);
  std::printf("launch to the first item page of %lld files: %.3f s: %s (goal <= 2)\n", static_cast<long long>(files),
              shown, shown <= 2 ? "met" : "NOT met");
  return 0;
}
