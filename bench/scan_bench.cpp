// A whole scan through `add_folder` of a generated tree, from the command to
// its summary event: the walk, the identities, the single batch write and
// the reconciliation of the root. Then a rescan of the same unchanged tree.
// Beside them the two floors the first scan is held to: GNU find printing
// inode, size and time of every entry (one listing per folder, one stat per
// entry), and the bare SQLite insert of the same rows in one transaction.
// Goal: first scan <= 3 x (find + bare insert); rescan faster than the first.
//
//   scan_bench                          100,000 files in 200 folders under /tmp
//   scan_bench --files=N                another size (rounded to whole folders)
//   scan_bench --smoke                  the 200-file check that CI runs
//   scan_bench --files=N --benchmark_filter=rescan_beside_floor
//                                       the unchanged rescan of N files (the
//                                       wide tree) beside its floor, in
//                                       interleaved rounds, its peak RSS and
//                                       WAL, then the start-up of that
//                                       library to its first item page
//   scan_bench --benchmark_filter=memory
//                                       resident memory of a first scan of
//                                       N files (peak, and after its end)
//                                       and of ten unchanged rescans of
//                                       100,000 files
//   scan_bench --files=N --benchmark_filter=memory/rescan_touched
//                                       peak RSS of a rescan of the wide
//                                       tree after every 10th file changed
//                                       its size and time, beside the
//                                       unchanged rescan of the same library
// Trees are made once and kept (/tmp/korvane-scan-bench-N). The memory case
// lays N files out as 20 x 100 folders (/tmp/korvane-scan-wide-bench-N,
// 500 files each for a million); remove it when done. The watcher is off in
// the bench library, so only the scan is measured. Google Benchmark flags
// apply.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <atomic>

#include <nlohmann/json.hpp>

#include "bench_files.h"
#include "commands/app.h"
#include "app/app_handle.h"
#include "commands/library.h"
#include "commands/scans.h"
#include "db/library_database.h"
#include "platform/memory.h"
#include "platform/recording_launcher.h"
#include "app/runtime.h"
#include "app/state.h"
#include "watcher/walker.h"
#include "watcher/watcher_service.h"

namespace kv = korvane;
namespace w = korvane::watcher;

namespace {

constexpr auto kScanTimeout = std::chrono::minutes(10);

std::int64_t g_files = 100'000;

// The generated tree, read once after it is first asked for so that every
// measurement reads from memory.
std::string ensure_tree(std::int64_t files) {
  static std::set<std::int64_t> warmed;
  std::string tree = kv::bench::ensure_file_tree("scan", files);
  if (warmed.insert(files).second) kv::bench::warm_tree(tree);
  return tree;
}

// 20 x 100 folders holding the files evenly, a few bytes each.
std::string ensure_wide_tree(std::int64_t files) {
  static std::set<std::int64_t> warmed;
  std::string tree = kv::bench::ensure_file_tree("scan-wide", files, 100);
  if (warmed.insert(files).second) kv::bench::warm_tree(tree);
  return tree;
}

// A field of /proc/self/status in MB (VmRSS now, VmHWM the peak).
double status_mb(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;  // kB
    }
  }
  return 0;
}

// Starts a new peak from the current resident size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Counts the events and lets the bench wait for a scan's end: its summary,
// then the watcher status its last step publishes.
class CountingSink final : public kv::EventSink {
 public:
  kv::Status emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    ++total_;
    if (event == kv::events::kScanProgress && payload.find("\"phase\":\"indexing\"") != std::string::npos) {
      // Every candidate is held, nothing is written yet.
      before_write_mb_ = status_mb("VmRSS");
      write_began_ = std::chrono::steady_clock::now();
    }
    if (event == kv::events::kScanProgress && payload.find("\"phase\":\"finalizing\"") != std::string::npos) {
      reconciled_ = std::chrono::steady_clock::now();
    }
    if (event == kv::events::kScanCompleted) {
      ++completed_;
      completed_at_ = std::chrono::steady_clock::now();
      last_summary_ = std::move(payload);
    } else if (event == kv::events::kWatcherStatusChanged && settled_ < completed_) {
      settled_ = completed_;
    }
    changed_.notify_all();
    return {};
  }

  // Waits for the nth scan to settle; answers when its summary came, or none.
  std::optional<std::chrono::steady_clock::time_point> wait_settled(std::size_t nth) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kScanTimeout, [&] { return settled_ >= nth; })) return std::nullopt;
    return completed_at_;
  }
  std::size_t total() {
    std::lock_guard lock(mutex_);
    return total_;
  }
  double before_write_mb() {
    std::lock_guard lock(mutex_);
    return before_write_mb_;
  }
  nlohmann::json last_summary() {
    std::lock_guard lock(mutex_);
    return nlohmann::json::parse(last_summary_)["summary"];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t total_ = 0;
  std::size_t completed_ = 0;
  std::size_t settled_ = 0;
  std::chrono::steady_clock::time_point completed_at_;
  std::string last_summary_ = "{}";
  double before_write_mb_ = 0;

 public:
  std::chrono::steady_clock::time_point write_began_, reconciled_;
};

// An empty migrated library in a fresh folder and everything a command
// reaches, as the shell would hold them.
class BenchApp {
 public:
  // Without `open`, nothing is open until initialize_app.
  explicit BenchApp(bool open = true) {
    if (!open) {
      handle_ = std::make_unique<kv::app::AppHandle>(
          kv::app::AppHandle{state_, watcher_, events, runtime_, launcher_});
      return;
    }
    auto opened = kv::db::open_database(dir_.path + "/korvane.sqlite3");
    if (!opened) std::abort();
    {
      auto guard = state_.library.lock_slot();
      (*guard)->database = std::move(opened->database);
      if (!(*guard)->database->connection.exec("UPDATE settings SET watch_changes = 0")) std::abort();
    }
    state_.library.set_unlocked(true);
    handle_ = std::make_unique<kv::app::AppHandle>(
        kv::app::AppHandle{state_, watcher_, events, runtime_, launcher_});
  }
  ~BenchApp() {
    handle_.reset();
    {
      auto guard = state_.library.lock_slot();
      if (guard && (*guard)->database) (void)(*guard)->database->connection.close();
    }
  }
  kv::app::AppHandle& handle() { return *handle_; }
  const std::string& folder() const { return dir_.path; }
  std::string library_path() const { return dir_.path + "/korvane.sqlite3"; }
  // Closes the library as the process ending would leave it (its WAL kept).
  void close_library() {
    auto guard = state_.library.lock_slot();
    if (guard && (*guard)->database) {
      (void)(*guard)->database->connection.close();
      (*guard)->database.reset();
    }
  }

  CountingSink events;

 private:
  kv::bench::ScratchFolder dir_{"scan-lib"};
  kv::state::AppState state_;
  w::WatcherService watcher_;
  kv::platform::RecordingLauncher launcher_;
  kv::ThreadPoolRuntime runtime_;
  std::unique_ptr<kv::app::AppHandle> handle_;
};

std::map<std::string, double> g_seconds;  // mean seconds per measurement, for the goal lines

kv::records::AddFolderInput folder_input(const std::string& tree) {
  kv::records::AddFolderInput input;
  input.path = tree;
  input.recursive = true;
  return input;
}

// Runs one scan and answers its time from the call to its summary.
double timed_scan(benchmark::State& state, BenchApp& app, std::size_t nth, bool rescan, const std::string& tree) {
  const auto start = std::chrono::steady_clock::now();
  auto started = rescan ? kv::commands::rescan_roots({std::nullopt}, app.handle())
                        : kv::commands::add_folder(folder_input(tree), app.handle());
  if (!started) {
    state.SkipWithError(started.error().message.c_str());
    return 0;
  }
  auto done = app.events.wait_settled(nth);
  if (!done) {
    state.SkipWithError("the scan did not end");
    return 0;
  }
  const nlohmann::json summary = app.events.last_summary();
  if (summary["errors"] != 0) state.SkipWithError(("scan errors: " + summary.dump()).c_str());
  return std::chrono::duration<double>(*done - start).count();
}

void report_scan(benchmark::State& state, BenchApp& app, double rss_before, std::int64_t files) {
  const nlohmann::json summary = app.events.last_summary();
  state.counters["items"] = summary.value("added", 0) + summary.value("duplicates", 0);
  state.counters["events_per_scan"] = static_cast<double>(app.events.total());
  state.counters["peak_rss_MB"] = peak_rss_mb();
  state.counters["rss_growth_MB"] = peak_rss_mb() - rss_before;
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
}

void first_scan(benchmark::State& state, const std::string& tree, std::int64_t files, const char* key) {
  const double rss_before = peak_rss_mb();
  double total = 0;
  std::size_t events = 0;
  for (auto _ : state) {
    BenchApp app;
    const double seconds = timed_scan(state, app, 1, false, tree);
    state.SetIterationTime(seconds);
    total += seconds;
    events = app.events.total();
    report_scan(state, app, rss_before, files);
  }
  state.counters["events_per_scan"] = static_cast<double>(events);
  g_seconds[key] = total / static_cast<double>(state.iterations());
}

void rescan(benchmark::State& state, const std::string& tree, std::int64_t files, const char* key) {
  BenchApp app;
  std::size_t nth = 1;
  const double rss_before = peak_rss_mb();
  (void)timed_scan(state, app, nth, false, tree);
  double total = 0;
  std::size_t events_before = app.events.total();
  std::size_t events = 0;
  for (auto _ : state) {
    const double seconds = timed_scan(state, app, ++nth, true, tree);
    state.SetIterationTime(seconds);
    total += seconds;
    events = app.events.total() - events_before;
    events_before = app.events.total();
  }
  report_scan(state, app, rss_before, files);
  state.counters["events_per_scan"] = static_cast<double>(events);
  g_seconds[key] = total / static_cast<double>(state.iterations());
}

// Resident memory around one first scan: before it (an empty library open),
// its peak, and once it has settled.
void BM_MemoryFirstScan(benchmark::State& state) {
  const std::string tree = ensure_wide_tree(g_files);
  for (auto _ : state) {
    BenchApp app;
    const double idle = status_mb("VmRSS");
    reset_peak_rss();
    const double seconds = timed_scan(state, app, 1, false, tree);
    state.SetIterationTime(seconds);
    state.counters["idle_MB"] = idle;
    state.counters["peak_MB"] = status_mb("VmHWM");
    state.counters["before_write_MB"] = app.events.before_write_mb();
    state.counters["after_MB"] = status_mb("VmRSS");
    state.counters["scan_s"] = seconds;
    state.counters["items"] = app.events.last_summary().value("added", 0);
  }
}

// Resident memory over ten unchanged rescans of 100,000 files, against the
// figure after the first scan.
void BM_MemoryRescans(benchmark::State& state) {
  const std::string tree = ensure_tree(100'000);
  for (auto _ : state) {
    BenchApp app;
    const double idle = status_mb("VmRSS");
    (void)timed_scan(state, app, 1, false, tree);
    const double after_first = status_mb("VmRSS");
    double highest = after_first;
    double seconds = 0;
    for (std::size_t nth = 2; nth <= 11; ++nth) {
      seconds += timed_scan(state, app, nth, true, tree);
      highest = std::max(highest, status_mb("VmRSS"));
    }
    state.SetIterationTime(seconds);
    state.counters["idle_MB"] = idle;
    state.counters["after_first_MB"] = after_first;
    state.counters["after_ten_MB"] = status_mb("VmRSS");
    state.counters["highest_MB"] = highest;
  }
}

// Gives every 10th file of the tree another size and time: the size goes
// from s to s ^ 64 and back (the files hold fewer than 64 bytes), so that the
// tree stays reusable; the time is `seconds`.
std::size_t touch_every_tenth(const std::string& tree, std::int64_t seconds) {
  std::size_t touched = 0, seen = 0;
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
    if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
    if (seen++ % 10 != 0) continue;
    const std::string path = entry.path().string();
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || ::truncate(path.c_str(), info.st_size ^ 64) != 0 ||
        ::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
      continue;
    }
    ++touched;
  }
  return touched;
}

// A first scan of the wide tree, its unchanged rescan, then a rescan after
// every 10th file changed: the peak RSS of each from a reset just before it,
// and what was held when the write began.
void BM_MemoryRescanTouched(benchmark::State& state) {
  const std::string tree = ensure_wide_tree(g_files);
  for (auto _ : state) {
    BenchApp app;
    std::size_t nth = 0;
    auto measured = [&](const char* name) {
      reset_peak_rss();
      ++nth;
      const double seconds = timed_scan(state, app, nth, nth > 1, tree);
      state.counters[std::string(name) + "_s"] = seconds;
      state.counters[std::string(name) + "_peak_MB"] = status_mb("VmHWM");
      state.counters[std::string(name) + "_before_write_MB"] = app.events.before_write_mb();
      std::fprintf(stderr, "%s: %.3f s, peak %.1f MB, %.1f MB held before the write, %.1f MB after\n", name, seconds,
                   status_mb("VmHWM"), app.events.before_write_mb(), status_mb("VmRSS"));
      return seconds;
    };
    (void)measured("first");
    (void)measured("unchanged");
    const std::size_t touched = touch_every_tenth(tree, 1'700'000'000 + static_cast<std::int64_t>(std::time(nullptr) % 100'000));
    kv::bench::warm_tree(tree);
    state.SetIterationTime(measured("touched"));
    state.counters["files_touched"] = static_cast<double>(touched);
    const nlohmann::json summary = app.events.last_summary();
    state.counters["duplicates"] = summary.value("duplicates", 0);
    state.counters["added"] = summary.value("added", 0);
  }
}

void BM_FirstScan(benchmark::State& state) { first_scan(state, ensure_tree(g_files), g_files, "first_scan"); }
void BM_Rescan(benchmark::State& state) { rescan(state, ensure_tree(g_files), g_files, "rescan_unchanged"); }

// Both scans of a small tree: CI's check that the whole path still runs.
void BM_Smoke(benchmark::State& state) {
  const std::string tree = ensure_tree(200);
  for (auto _ : state) {
    BenchApp app;
    const double first = timed_scan(state, app, 1, false, tree);
    const nlohmann::json added = app.events.last_summary()["added"];
    const double again = timed_scan(state, app, 2, true, tree);
    state.SetIterationTime(first + again);
    if (app.events.last_summary()["duplicates"] != added) state.SkipWithError("the rescan did not see every entry");
  }
}

double file_mb(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<double>(size) / (1024.0 * 1024.0);
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <typename F>
double seconds_of(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The rescan's floor on the library's own file: every row of the root read
// column by column, then one UPDATE of last_seen_at for all of them, in one
// transaction, on the library's connection (its cache and journal bound).
kv::Status bare_rescan_sql(kv::db::Connection& connection) {
  auto transaction = KV_TRY(kv::db::Transaction::begin(connection));
  std::vector<std::int64_t> ids;
  {
    auto rows = KV_TRY(connection.prepare(
        "SELECT id, stable_key, volume_id, file_id, path, normalized_path, parent_path, name, extension, item_kind, "
        "identity_kind, size_bytes, modified_at, status, watch_root_id FROM items WHERE watch_root_id = 1"));
    sqlite3_stmt* raw = rows.raw();
    std::size_t bytes = 0;
    while (KV_TRY(rows.step())) {
      ids.push_back(sqlite3_column_int64(raw, 0));
      for (int column = 1; column < 15; ++column) {
        if (sqlite3_column_type(raw, column) == SQLITE_TEXT) {
          bytes += static_cast<std::size_t>(sqlite3_column_bytes(raw, column));
        } else {
          bytes += static_cast<std::size_t>(sqlite3_column_int64(raw, column) & 1);
        }
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
  std::string list = "[";
  for (std::int64_t id : ids) {
    if (list.size() > 1) list += ',';
    list += std::to_string(id);
  }
  list += ']';
  auto touch = KV_TRY(connection.prepare(
      "UPDATE items SET last_seen_at = ?1 WHERE id IN (SELECT value FROM json_each(?2))"));
  touch.bind(1, std::int64_t{1'800'000'000}).bind(2, list);
  KV_CHECK(touch.run());
  KV_CHECK(transaction.commit());
  return {};
}

std::map<std::string, double> g_rescan;  // the figures of rescan_beside_floor, printed at the end

// A first scan of the wide tree, then rounds of: the unchanged rescan (its
// peak RSS from a reset just before it, the WAL once it has settled), GNU
// find over the tree, the bare SQL of the rescan on the same file. Then the
// library closed as a process ending leaves it, and opened again through
// initialize_app up to the first page of the item list.
void BM_RescanBesideFloor(benchmark::State& state) {
  const std::string tree = ensure_wide_tree(g_files);
  const std::string find = "find " + tree + " -printf '%i %s %T@\\n' > /dev/null";
  BenchApp app;
  std::size_t nth = 1;
  reset_peak_rss();
  g_rescan["first_s"] = timed_scan(state, app, nth, false, tree);
  g_rescan["first_peak_MB"] = status_mb("VmHWM");
  g_rescan["first_wal_MB"] = file_mb(app.library_path() + "-wal");
  std::vector<double> rescans, finds, bares, peaks, wals;
  for (auto _ : state) {
    reset_peak_rss();
    // Where the peak falls: resident size sampled every 20 ms.
    std::atomic<bool> sampling{true};
    double sampled_peak = 0;
    std::chrono::steady_clock::time_point peak_at, began = std::chrono::steady_clock::now();
    std::thread sampler([&] {
      while (sampling.load()) {
        const double now = status_mb("VmRSS");
        if (now > sampled_peak) {
          sampled_peak = now;
          peak_at = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const double rescan = timed_scan(state, app, ++nth, true, tree);
    sampling.store(false);
    sampler.join();
    auto since = [&](std::chrono::steady_clock::time_point t) { return std::chrono::duration<double>(t - began).count(); };
    std::fprintf(stderr, "  sampled peak %.1f MB at %.2f s; write began at %.2f s, reconciliation ended at %.2f s\n",
                 sampled_peak, since(peak_at), since(app.events.write_began_), since(app.events.reconciled_));
    peaks.push_back(status_mb("VmHWM"));
    wals.push_back(file_mb(app.library_path() + "-wal"));
    std::fprintf(stderr, "rescan %zu: %.3f s, peak %.1f MB, %.1f MB held before the write, %.1f MB after\n", nth - 1,
                 rescan, peaks.back(), app.events.before_write_mb(), status_mb("VmRSS"));
    rescans.push_back(rescan);
    state.SetIterationTime(rescan);
    finds.push_back(seconds_of([&] {
      if (std::system(find.c_str()) != 0) state.SkipWithError("find failed");
    }));
    bares.push_back(seconds_of([&] {
      auto done = app.handle().state.library.with_connection(
          [&](kv::db::LibraryDatabase& db) -> kv::Status { return bare_rescan_sql(db.connection); });
      if (!done) state.SkipWithError(done.error().message.c_str());
    }));
    // What the floor held goes back, so that the next rescan's peak is its own.
    kv::platform::return_free_memory();
  }
  g_rescan["rescan_s"] = median(rescans);
  g_rescan["find_s"] = median(finds);
  g_rescan["bare_sql_s"] = median(bares);
  g_rescan["rescan_peak_MB"] = *std::max_element(peaks.begin(), peaks.end());
  g_rescan["rescan_wal_MB"] = *std::max_element(wals.begin(), wals.end());
  g_rescan["items"] = app.events.last_summary().value("duplicates", 0);
  g_rescan["library_MB"] = file_mb(app.library_path());

  if (!app.handle().state.library.with_connection([](kv::db::LibraryDatabase& db) -> kv::Status {
        KV_CHECK(db.connection.exec("UPDATE settings SET rescan_on_startup = 0"));
        return {};
      })) {
    state.SkipWithError("settings");
  }
  app.close_library();
  g_rescan["rest_wal_MB"] = file_mb(app.library_path() + "-wal");
  {
    BenchApp again(false);
    kv::records::QueryItemsInput first_page;
    first_page.limit = 100;
    std::size_t shown = 0;
    g_rescan["startup_s"] = seconds_of([&] {
      auto status = kv::commands::initialize_app_in(again.handle(), app.folder());
      if (!status) {
        state.SkipWithError(status.error().message.c_str());
        return;
      }
      auto page = kv::commands::query_items(again.handle().state, first_page);
      if (!page) {
        state.SkipWithError(page.error().message.c_str());
        return;
      }
      shown = page->items.size();
    });
    g_rescan["startup_items_shown"] = static_cast<double>(shown);
    for (const char* check : {"quick_check", "integrity_check"}) {
      g_rescan[std::string(check) + "_s"] = seconds_of([&] {
        (void)again.handle().state.library.with_connection([&](kv::db::LibraryDatabase& db) -> kv::Status {
          auto statement = KV_TRY(db.connection.prepare_uncached(std::string("PRAGMA ") + check));
          KV_CHECK(statement.step_row());
          return {};
        });
      });
    }
    again.close_library();
  }
  for (const auto& [key, value] : g_rescan) state.counters[key] = value;
}

// GNU find as the floor of the walk: the same listings and one stat per entry.
void BM_FindFloor(benchmark::State& state) {
  const std::string tree = ensure_tree(g_files);
  const std::string command = "find " + tree + " -printf '%i %s %T@\\n' > /dev/null";
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("find failed");
      break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  g_seconds["find_floor"] = total / static_cast<double>(state.iterations());
}

constexpr std::string_view kInsert =
    "INSERT INTO items (stable_key, volume_id, file_id, path, normalized_path, parent_path, name, extension, "
    "item_kind, identity_kind, size_bytes, modified_at, added_at, last_seen_at, status, is_favorite, "
    "watch_root_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, 0, ?16)";

// The floor of the write: the same rows (taken from a walk of the tree,
// outside the timing) inserted with one statement each, nothing looked up.
void BM_BareInsertFloor(benchmark::State& state) {
  const std::string tree = ensure_tree(g_files);
  kv::state::AppState unused;
  class NullSink final : public kv::EventSink {
   public:
    kv::Status emit(std::string_view, std::string) override { return {}; }
  } sink;
  w::ScanProgressState progress;
  w::FlushContext flush{progress, 1, unused, sink};
  kv::CancelFlag cancel;
  (void)w::walk_root(tree, w::WalkOptions{}, cancel, flush);

  double total = 0;
  for (auto _ : state) {
    BenchApp app;
    auto inserted = app.handle().state.library.with_connection([&](kv::db::LibraryDatabase& db) -> kv::Status {
      kv::db::Connection& connection = db.connection;
      KV_CHECK(connection.exec(
          "INSERT INTO watch_roots (id, path, normalized_path, recursive, created_at) VALUES (1, '/', '/', 1, 1)"));
      const auto start = std::chrono::steady_clock::now();
      auto transaction = KV_TRY(kv::db::Transaction::begin(connection));
      for (const w::ScanCandidate& c : progress.candidates) {
        auto insert = KV_TRY(connection.prepare(kInsert));
        const bool folder = c.entry.kind == w::EntryKind::Folder;
        insert.bind(1, c.identity.stable_key)
            .bind(2, c.identity.volume_id)
            .bind(3, c.identity.file_id)
            .bind(4, c.entry.path)
            .bind(5, c.normalized_path)
            .bind(6, c.parent_path)
            .bind(7, c.entry.name)
            .bind(8, c.entry.extension)
            .bind(9, folder ? "folder" : "file")
            .bind(10, "windows")
            .bind(11, c.entry.size ? std::optional<std::int64_t>(static_cast<std::int64_t>(*c.entry.size))
                                   : std::nullopt)
            .bind(12, c.entry.modified ? std::optional<std::int64_t>(*c.entry.modified / 1000) : std::nullopt)
            .bind(13, std::int64_t{1'700'000'000})
            .bind(14, std::int64_t{1'700'000'000})
            .bind(15, "available")
            .bind(16, c.watch_root_id);
        KV_CHECK(insert.run());
      }
      KV_CHECK(transaction.commit());
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      state.SetIterationTime(seconds);
      total += seconds;
      return {};
    });
    if (!inserted) state.SkipWithError(inserted.error().message.c_str());
  }
  state.counters["rows"] = static_cast<double>(progress.candidates.size());
  g_seconds["bare_insert_floor"] = total / static_cast<double>(state.iterations());
}

void print_goals() {
  if (!g_rescan.empty()) {
    auto at = [](const char* key) { return g_rescan[key]; };
    const double floor = at("find_s") + at("bare_sql_s");
    std::printf("unchanged rescan of %.0f items %.3f s = %.2f x floor %.3f s (find %.3f s + bare SQL %.3f s): %s "
                "(goal <= 2.5)\n",
                at("items"), at("rescan_s"), at("rescan_s") / floor, floor, at("find_s"), at("bare_sql_s"),
                at("rescan_s") <= 2.5 * floor ? "met" : "NOT met");
    std::printf("rescan peak RSS %.1f MB: %s (goal <= 400); first scan %.3f s, peak %.1f MB\n", at("rescan_peak_MB"),
                at("rescan_peak_MB") <= 400 ? "met" : "NOT met", at("first_s"), at("first_peak_MB"));
    std::printf("WAL after the first scan %.1f MB, after a rescan %.1f MB, at rest %.1f MB (library %.1f MB): %s "
                "(goal <= 64)\n",
                at("first_wal_MB"), at("rescan_wal_MB"), at("rest_wal_MB"), at("library_MB"),
                std::max({at("first_wal_MB"), at("rescan_wal_MB"), at("rest_wal_MB")}) <= 64 ? "met" : "NOT met");
    std::printf("start-up to the first item page %.3f s: %s (goal <= 2); quick_check %.3f s, integrity_check %.3f s\n",
                at("startup_s"), at("startup_s") <= 2 ? "met" : "NOT met", at("quick_check_s"),
                at("integrity_check_s"));
  }
  auto find = [](const std::string& key) -> double {
    auto it = g_seconds.find(key);
    return it == g_seconds.end() ? 0 : it->second;
  };
  const double first = find("first_scan");
  const double again = find("rescan_unchanged");
  const double walk_floor = find("find_floor");
  const double write_floor = find("bare_insert_floor");
  if (first <= 0 || walk_floor <= 0 || write_floor <= 0) return;
  const double ratio = first / (walk_floor + write_floor);
  std::printf("first scan %.3f s = %.2f x (find %.3f s + bare insert %.3f s): %s (goal <= 3)\n", first, ratio,
              walk_floor, write_floor, ratio <= 3.0 ? "met" : "NOT met");
  if (again > 0) {
    std::printf("rescan %.3f s = %.2f x the first scan: %s (goal < 1)\n", again, again / first,
                again < first ? "met" : "NOT met");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = kv::bench::take_smoke_flag(argc, argv);
  g_files = kv::bench::take_count_flag(argc, argv, "--files", g_files);
  benchmark::RegisterBenchmark("scan/first_scan", BM_FirstScan)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark("scan/rescan_unchanged", BM_Rescan)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark("scan/find_floor", BM_FindFloor)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(5);
  benchmark::RegisterBenchmark("scan/bare_insert_floor", BM_BareInsertFloor)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark("scan/memory/first_scan", BM_MemoryFirstScan)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(1);
  benchmark::RegisterBenchmark("scan/memory/rescan_touched", BM_MemoryRescanTouched)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(1);
  benchmark::RegisterBenchmark("scan/memory/ten_rescans", BM_MemoryRescans)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(1);
  benchmark::RegisterBenchmark("scan/rescan_beside_floor", BM_RescanBesideFloor)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark("scan/Smoke", BM_Smoke)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
  kv::bench::BenchmarkArguments args(argc, argv, smoke, "Smoke");
  benchmark::Initialize(&args.argc(), args.argv());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_goals();
  return 0;
}
