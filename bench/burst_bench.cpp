// A burst of outside changes beside the scan of the same entries: a tarball
// of a nested tree (one top folder, three levels of folders, files in every
// folder) extracted by `tar x` into a watched root of a fresh library, timed
// until every entry is an item and the watcher has gone quiet; beside it, in
// the same round, the first scan of the same tree (extracted unwatched) into
// another fresh library. The figure is the CPU time of this process
// (getrusage; tar is a child, counted apart) per entry: the goal is a burst
// costing about what the scan costs. Rounds alternate the two cases.
//
//   burst_bench                      30,000 files, 3 rounds
//   burst_bench --files=N            another size
//   burst_bench --smoke              500 files, once
//
// The tree and its tarball are made once (/tmp/korvane-burst-bench-N{,.tar}).
// Also printed per round: the burst's CPU by thread (the watcher's, the
// notifier's, the rest), tar's own CPU watched and unwatched, and the wall
// time from tar's end to the last item written.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_handle.h"
#include "app/runtime.h"
#include "app/state.h"
#include "bench_files.h"
#include "commands/scans.h"
#include "db/library_database.h"
#include "platform/notifier.h"
#include "platform/recording_launcher.h"
#include "watcher/watcher_service.h"

extern char** environ;

namespace kv = korvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t g_files = 30'000;
int g_rounds = 3;

[[noreturn]] void die(const char* what, const std::string& why = {}) {
  std::fprintf(stderr, "%s %s\n", what, why.c_str());
  std::exit(1);
}

// The tree to extract: "tree/" holding 10 x 8 x 6 folders, two files in each
// inner folder and the rest spread over the deepest ones, of a few bytes to
// 2 KB. Answers the tarball and the number of entries below "tree" plus
// "tree" itself.
struct Tarball {
  std::string path;
  std::int64_t entries = 0;
};

Tarball ensure_tarball(std::int64_t files) {
  const std::string base = "/tmp/korvane-burst-bench-" + std::to_string(files);
  const fs::path tree = fs::path(base) / "tree";
  Tarball out{base + ".tar", 0};
  constexpr int kTop = 10, kMid = 8, kLeaf = 6;
  const std::int64_t inner = kTop + kTop * kMid;
  const std::int64_t leaves = kTop * kMid * kLeaf;
  const std::int64_t per_leaf = std::max<std::int64_t>(1, (files - 2 * inner) / leaves);
  out.entries = 1 + inner + leaves + 2 * inner + per_leaf * leaves;
  if (fs::exists(out.path)) return out;
  fs::remove_all(base);
  std::int64_t serial = 0;
  auto write_file = [&](const fs::path& folder, const char* stem, const char* extension) {
    char name[64];
    std::snprintf(name, sizeof name, "%s_%05lld.%s", stem, static_cast<long long>(serial), extension);
    std::ofstream(folder / name) << std::string(static_cast<std::size_t>((serial * 37) % 2048), 'k');
    ++serial;
  };
  const char* extensions[] = {"c", "h", "txt", "rst", "S", "json"};
  for (int t = 0; t < kTop; ++t) {
    const fs::path top = tree / ("module-" + std::to_string(t));
    fs::create_directories(top);
    write_file(top, "Makefile", "mk");
    write_file(top, "README", "md");
    for (int m = 0; m < kMid; ++m) {
      const fs::path mid = top / ("part-" + std::to_string(m));
      fs::create_directories(mid);
      write_file(mid, "Kconfig", "in");
      write_file(mid, "notes", "txt");
      for (int l = 0; l < kLeaf; ++l) {
        const fs::path leaf = mid / ("unit-" + std::to_string(l));
        fs::create_directories(leaf);
        for (std::int64_t f = 0; f < per_leaf; ++f) write_file(leaf, "source", extensions[serial % 6]);
      }
    }
  }
  const std::string temporary = out.path + ".part";
  if (std::system(("tar cf " + temporary + " -C " + base + " tree").c_str()) != 0) die("tar c failed");
  fs::rename(temporary, out.path);
  fs::remove_all(base);
  return out;
}

// Runs `tar x` of the tarball into `folder`; answers the child's CPU seconds.
double extract(const std::string& tarball, const std::string& folder) {
  rusage before{};
  getrusage(RUSAGE_CHILDREN, &before);
  std::vector<std::string> words = {"tar", "xf", tarball, "-C", folder};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawnp(&child, "tar", nullptr, nullptr, argv.data(), environ) != 0) die("spawn tar");
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("tar x failed");
  rusage after{};
  getrusage(RUSAGE_CHILDREN, &after);
  auto seconds = [](const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  return seconds(after) - seconds(before);
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of each live thread of this process by name, from schedstat.
std::map<std::string, double> thread_cpu_by_name() {
  std::map<std::string, double> out;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
    std::string name;
    std::ifstream(task.path() / "comm") >> name;
    double nanoseconds = 0;
    std::ifstream(task.path() / "schedstat") >> nanoseconds;
    out[name] += nanoseconds / 1e9;
  }
  return out;
}

// Lets the bench wait for a scan's end (its summary, then the watcher status
// its last step publishes) and notes the last change report and overflows.
class Sink final : public kv::EventSink {
 public:
  kv::Status emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    if (event == kv::events::kScanCompleted) {
      ++completed_;
    } else if (event == kv::events::kWatcherStatusChanged && settled_ < completed_) {
      settled_ = completed_;
    } else if (event == kv::events::kExternalChangesDetected) {
      last_change_ = Clock::now();
    } else if (payload.find("perdu des notifications") != std::string::npos) {
      ++overflows_;
    }
    changed_.notify_all();
    return {};
  }
  void wait_settled(std::size_t nth) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::minutes(10), [&] { return settled_ >= nth; })) die("scan did not end");
  }
  std::optional<Clock::time_point> last_change() {
    std::lock_guard lock(mutex_);
    return last_change_;
  }
  int overflows() {
    std::lock_guard lock(mutex_);
    return overflows_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t completed_ = 0;
  std::size_t settled_ = 0;
  std::optional<Clock::time_point> last_change_;
  int overflows_ = 0;
};

// A fresh library with everything a command reaches, watching or not.
class BenchApp {
 public:
  explicit BenchApp(bool watch) {
    auto opened = kv::db::open_database(dir_.path + "/korvane.sqlite3");
    if (!opened) die("open_database", opened.error().message);
    {
      auto guard = state_.library.lock_slot();
      (*guard)->database = std::move(opened->database);
      const std::string set = "UPDATE settings SET watch_changes = " + std::string(watch ? "1" : "0");
      if (!(*guard)->database->connection.exec(set)) die("settings");
    }
    state_.library.set_unlocked(true);
    handle_ = std::make_unique<kv::app::AppHandle>(kv::app::AppHandle{state_, watcher_, events, runtime_, launcher_});
  }
  ~BenchApp() {
    (void)kv::watcher::stop_watcher(watcher_);
    handle_.reset();
    auto guard = state_.library.lock_slot();
    if (guard && (*guard)->database) (void)(*guard)->database->connection.close();
  }
  kv::app::AppHandle& handle() { return *handle_; }
  kv::watcher::WatcherService& watcher() { return watcher_; }

  // Adds the folder as a recursive root and waits for its scan to settle.
  void add_root(const std::string& folder) {
    kv::records::AddFolderInput input;
    input.path = folder;
    input.recursive = true;
    if (auto started = kv::commands::add_folder(input, *handle_); !started) die("add_folder", started.error().message);
    events.wait_settled(++scans_);
  }

  std::int64_t items() {
    return state_.library
        .with_unlocked_connection([](kv::db::LibraryDatabase& db) -> kv::Result<std::int64_t> {
          auto count = KV_TRY(db.connection.prepare("SELECT COUNT(*) FROM items"));
          KV_CHECK(count.step_row());
          return KV_TRY(count.int64(0));
        })
        .value_or(-1);
  }

  Sink events;

 private:
  kv::bench::ScratchFolder dir_{"burst-lib"};
  kv::state::AppState state_;
  kv::watcher::WatcherService watcher_;
  kv::platform::RecordingLauncher launcher_;
  kv::ThreadPoolRuntime runtime_;
  std::unique_ptr<kv::app::AppHandle> handle_;
  std::size_t scans_ = 0;
};

struct Round {
  double scan_cpu = 0, burst_cpu = 0;
  double watcher_cpu = 0, notifier_cpu = 0;
  double tar_plain = 0, tar_watched = 0;
  double settle_after_tar = 0;  // wall seconds from tar's end to the last change report
  int overflows = 0;
};

// The first scan of the tree, extracted unwatched; answers the CPU seconds.
double scan_round(const Tarball& tarball, Round& round) {
  kv::bench::ScratchFolder place("burst-scan");
  round.tar_plain = extract(tarball.path, place.path);
  BenchApp app(/*watch=*/false);
  const double before = process_cpu_seconds();
  app.add_root(place.path);
  const double cpu = process_cpu_seconds() - before;
  if (app.items() != tarball.entries + 1) die("the scan missed entries");
  return cpu;
}

// The same tree extracted into a watched root, until every entry is an item
// and no change report came for a second.
double burst_round(const Tarball& tarball, Round& round) {
  kv::bench::ScratchFolder place("burst-watched");
  BenchApp app(/*watch=*/true);
  app.add_root(place.path);
  kv::watcher::wait_until_watching(app.watcher());
  const std::int64_t expected = tarball.entries + 1;
  const auto threads_before = thread_cpu_by_name();
  const double before = process_cpu_seconds();
  round.tar_watched = extract(tarball.path, place.path);
  const Clock::time_point tar_end = Clock::now();
  const Clock::time_point give_up = tar_end + std::chrono::minutes(5);
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (Clock::now() > give_up) die("the burst did not reach every entry");
    if (app.items() < expected) continue;
    // The report follows the commit that wrote the last rows.
    const std::optional<Clock::time_point> last = app.events.last_change();
    if (last && Clock::now() - *last > std::chrono::seconds(1)) break;
  }
  const double cpu = process_cpu_seconds() - before;
  const auto threads_after = thread_cpu_by_name();
  auto spent = [&](const std::string& name) {
    auto after = threads_after.find(name);
    auto earlier = threads_before.find(name);
    return (after == threads_after.end() ? 0 : after->second) - (earlier == threads_before.end() ? 0 : earlier->second);
  };
  round.watcher_cpu = spent("korvane-watcher");
  round.notifier_cpu = spent("korvane-notify");
  round.settle_after_tar = std::chrono::duration<double>(*app.events.last_change() - tar_end).count();
  round.overflows = app.events.overflows();
  if (app.items() != expected) die("the burst left out or added entries");
  return cpu;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_BurstBesideScan(benchmark::State& state, std::int64_t files) {
  const Tarball tarball = ensure_tarball(files);
  const double entries = static_cast<double>(tarball.entries);
  std::vector<Round> rounds;
  for (auto _ : state) {
    Round round;
    round.scan_cpu = scan_round(tarball, round);
    round.burst_cpu = burst_round(tarball, round);
    rounds.push_back(round);
    state.SetIterationTime(round.burst_cpu);
    std::printf(
        "round %zu: %lld entries; scan %.1f us/entry; burst %.1f us/entry (watcher %.1f, notifier %.1f, rest %.1f); "
        "ratio %.2f; tar CPU %.2f s watched, %.2f s unwatched; last item %.2f s after tar; overflows %d\n",
        rounds.size(), static_cast<long long>(tarball.entries), round.scan_cpu / entries * 1e6,
        round.burst_cpu / entries * 1e6, round.watcher_cpu / entries * 1e6, round.notifier_cpu / entries * 1e6,
        (round.burst_cpu - round.watcher_cpu - round.notifier_cpu) / entries * 1e6, round.burst_cpu / round.scan_cpu,
        round.tar_watched, round.tar_plain, round.settle_after_tar, round.overflows);
    std::fflush(stdout);
  }
  auto med = [&](double Round::*field) {
    std::vector<double> values;
    for (const Round& round : rounds) values.push_back(round.*field);
    return median(values);
  };
  state.counters["entries"] = entries;
  state.counters["scan_us_per_entry"] = med(&Round::scan_cpu) / entries * 1e6;
  state.counters["burst_us_per_entry"] = med(&Round::burst_cpu) / entries * 1e6;
  state.counters["watcher_us_per_entry"] = med(&Round::watcher_cpu) / entries * 1e6;
  state.counters["notifier_us_per_entry"] = med(&Round::notifier_cpu) / entries * 1e6;
  state.counters["ratio"] = med(&Round::burst_cpu) / med(&Round::scan_cpu);
  state.counters["tar_watched_over_unwatched"] = med(&Round::tar_watched) / med(&Round::tar_plain);
  state.counters["settle_s"] = med(&Round::settle_after_tar);
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = kv::bench::take_smoke_flag(argc, argv);
  g_files = kv::bench::take_count_flag(argc, argv, "--files", smoke ? 500 : g_files);
  g_rounds = static_cast<int>(kv::bench::take_count_flag(argc, argv, "--rounds", smoke ? 1 : g_rounds));
  benchmark::RegisterBenchmark(("burst/tar_x_beside_scan/" + std::to_string(g_files)).c_str(), BM_BurstBesideScan,
                               g_files)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(g_rounds);
  kv::bench::BenchmarkArguments args(argc, argv, smoke);
  benchmark::Initialize(&args.argc(), args.argv());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
