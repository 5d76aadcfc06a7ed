// How long a rename on disk takes to reach the front end as
// "korvane://external-changes-detected": the notifier, the 350 ms debounce
// window, the reconciliation of both paths into the library and the event.
// The goal is 500 ms for a single rename. Each iteration renames one indexed
// file back and forth inside a watched root through the real watcher service
// and waits for the event; the time is wall time from just before rename() to
// the event's emission. Also with a library of 100,000 items around it.
//
//   watcher_bench                            every case
//   watcher_bench --smoke   the quick one, for CI

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bench_files.h"
#include "app/app_handle.h"
#include "db/watch_roots.h"
#include "library_generator.h"
#include "platform/notifier.h"
#include "platform/recording_launcher.h"
#include "app/runtime.h"
#include "app/state.h"
#include "watcher/reconcile.h"
#include "watcher/watcher_service.h"

namespace kv = korvane;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const char* what, const kv::AppError& error) {
  std::fprintf(stderr, "%s: %s %s\n", what, error.message.c_str(), error.internal_cause.value_or("").c_str());
  std::exit(1);
}

// Notes when the next change report is emitted.
class ChangeClock final : public kv::EventSink {
 public:
  kv::Status emit(std::string_view event, std::string) override {
    if (event == kv::events::kExternalChangesDetected) arrival_.mark();
    return {};
  }
  void reset() { arrival_.reset(); }
  std::optional<Clock::time_point> wait() { return arrival_.wait(); }

 private:
  kv::bench::Arrival arrival_;
};

void measure(benchmark::State& state, const std::string& library_file) {
  kv::bench::ScratchFolder tree("watcher");
  const std::string root = tree.path + "/root";
  std::filesystem::create_directories(root);
  const std::string a = root + "/a.txt";
  const std::string b = root + "/b.txt";
  std::ofstream(a) << "x";

  kv::state::AppState app_state;
  {
    auto opened = kv::db::open_database(library_file);
    if (!opened) die("open_database", opened.error());
    auto inserted = kv::db::queries::insert_watch_root(opened->database.connection, root, true);
    if (!inserted) die("insert_watch_root", inserted.error());
    auto guard = app_state.library.lock_slot();
    (*guard)->database = std::move(opened->database);
    (*guard)->status = opened->status;
    app_state.library.set_unlocked(true);
  }
  if (auto seeded = kv::watcher::reconcile_watch_batch(app_state, {a}); !seeded) die("seed", seeded.error());

  std::atomic<kv::platform::InotifyNotifier*> live{nullptr};
  kv::watcher::WatcherOptions options;
  options.notifier_factory =
      [&live](kv::platform::NotifyHandler handler) -> kv::Result<std::unique_ptr<kv::platform::ChangeNotifier>> {
    auto notifier = KV_TRY(kv::platform::InotifyNotifier::create(std::move(handler)));
    live = notifier.get();
    return std::unique_ptr<kv::platform::ChangeNotifier>(std::move(notifier));
  };
  kv::watcher::WatcherService service(std::move(options));
  ChangeClock sink;
  kv::ThreadPoolRuntime runtime;
  kv::platform::RecordingLauncher launcher;
  kv::app::AppHandle app{app_state, service, sink, runtime, launcher};
  if (auto started = kv::watcher::restart_watcher(service, app); !started) die("restart_watcher", started.error());
  if (!live.load()->wait_until_idle(std::chrono::seconds(60))) std::abort();

  bool forth = true;
  double worst = 0;
  for (auto _ : state) {
    sink.reset();
    const Clock::time_point start = Clock::now();
    std::filesystem::rename(forth ? a : b, forth ? b : a);
    const auto arrived = sink.wait();
    if (!arrived) {
      state.SkipWithError("no change report within 5 s");
      break;
    }
    const double seconds = std::chrono::duration<double>(*arrived - start).count();
    worst = std::max(worst, seconds);
    state.SetIterationTime(seconds);
    forth = !forth;
    // Let the status event of this batch go before the next rename.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state.ResumeTiming();
  }
  state.counters["worst_ms"] = worst * 1000;
  (void)kv::watcher::stop_watcher(service);
}

void BM_Smoke_RenameToChangeReport(benchmark::State& state) {
  kv::bench::ScratchFolder place("watcher");
  measure(state, place.path + "/korvane.sqlite3");
}
BENCHMARK(BM_Smoke_RenameToChangeReport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RenameToChangeReportInLargeLibrary(benchmark::State& state) {
  auto cached = kv::bench::cached_library(kv::bench::LibraryShape{});
  if (!cached) die("cached_library", cached.error());
  kv::bench::ScratchFolder place("watcher");
  const std::string copy = place.path + "/korvane.sqlite3";
  std::filesystem::copy_file(*cached, copy);
  measure(state, copy);
}
BENCHMARK(BM_RenameToChangeReportInLargeLibrary)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = kv::bench::take_smoke_flag(argc, argv);
  kv::bench::BenchmarkArguments args(argc, argv, smoke, "Smoke");
  benchmark::Initialize(&args.argc(), args.argv());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
