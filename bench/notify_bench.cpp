// How long a rename on disk takes to reach the watcher as a notifier event:
// the notifier's share of the watcher's 500 ms (of which 350 ms are the
// debounce window). Each iteration renames one file back and forth inside a
// watched tree and waits for the matching name event; the time is wall time
// from just before rename() to the handler's call. The iterations are a few
// milliseconds apart, each a change after a quiet moment; "InStream" runs them
// back to back, a stream of changes the notifier reads a slice at a time. Also
// with the file deep in a tree of 2,000 folders, and for a folder moved out of
// the tree, which is reported only once the notifier knows no other end is
// coming.
//
//   notify_bench        Google Benchmark flags apply
//   notify_bench --smoke  the plain rename, briefly, for CI

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "bench_files.h"
#include "platform/notifier.h"

namespace kv = korvane;
using kv::platform::NotifyEvent;
using kv::platform::NotifyResult;
using Clock = std::chrono::steady_clock;

namespace {

// Waits for one event equal to `expected` and notes when it arrived.
class Waiter {
 public:
  kv::platform::NotifyHandler handler() {
    return [this](NotifyResult result) {
      const auto* event = std::get_if<NotifyEvent>(&result);
      if (event == nullptr) return;
      std::lock_guard lock(mutex_);
      if (*event == expected_) arrival_.mark();
    };
  }
  void expect(NotifyEvent expected) {
    std::lock_guard lock(mutex_);
    expected_ = std::move(expected);
    arrival_.reset();
  }
  std::optional<Clock::time_point> wait() { return arrival_.wait(); }

 private:
  std::mutex mutex_;
  NotifyEvent expected_;
  kv::bench::Arrival arrival_;
};

std::unique_ptr<kv::platform::InotifyNotifier> watch(Waiter& waiter, const std::string& root) {
  auto notifier = kv::platform::InotifyNotifier::create(waiter.handler());
  if (!notifier || !(*notifier)->watch(root, true) || !(*notifier)->wait_until_idle(std::chrono::seconds(60))) {
    std::fprintf(stderr, "cannot watch %s\n", root.c_str());
    std::exit(1);
  }
  return std::move(*notifier);
}

// Longer than the notifier takes for a stream's gap between two changes.
constexpr auto kQuiet = std::chrono::milliseconds(3);

void measure(benchmark::State& state, Waiter& waiter, const std::string& a, const std::string& b,
             bool stream = false) {
  bool forth = true;
  for (auto _ : state) {
    if (!stream) std::this_thread::sleep_for(kQuiet);
    const std::string& from = forth ? a : b;
    const std::string& to = forth ? b : a;
    waiter.expect({kv::platform::NotifyKind::Modify, kv::platform::ModifyKind::Name, {from, to}});
    const Clock::time_point start = Clock::now();
    std::filesystem::rename(from, to);
    const auto arrived = waiter.wait();
    if (!arrived) {
      state.SkipWithError("no event within 5 s");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(*arrived - start).count());
    forth = !forth;
  }
}

void BM_RenameToEvent(benchmark::State& state) {
  kv::bench::ScratchFolder tree("notify");
  const std::string dir = tree.path + "/root";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/a.txt") << "x";
  Waiter waiter;
  auto notifier = watch(waiter, tree.path);
  measure(state, waiter, dir + "/a.txt", dir + "/b.txt", state.range(0) != 0);
}
BENCHMARK(BM_RenameToEvent)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000)->Arg(0);
BENCHMARK(BM_RenameToEvent)->Name("BM_RenameToEventInStream")->UseManualTime()->Unit(benchmark::kMicrosecond)->Arg(1);

void BM_RenameToEventInLargeTree(benchmark::State& state) {
  kv::bench::ScratchFolder tree("notify");
  for (int i = 0; i < 50; ++i) {
    for (int j = 0; j < 40; ++j) {
      std::filesystem::create_directories(tree.path + "/" + std::to_string(i) + "/" + std::to_string(j));
    }
  }
  const std::string dir = tree.path + "/49/39";
  std::ofstream(dir + "/a.txt") << "x";
  Waiter waiter;
  auto notifier = watch(waiter, tree.path);
  measure(state, waiter, dir + "/a.txt", dir + "/b.txt");
}
BENCHMARK(BM_RenameToEventInLargeTree)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000);

void BM_MoveOutToEvent(benchmark::State& state) {
  kv::bench::ScratchFolder tree("notify");
  const std::string root = tree.path + "/root";
  const std::string outside = tree.path + "/outside";
  std::filesystem::create_directories(root + "/d");
  std::filesystem::create_directories(outside);
  Waiter waiter;
  auto notifier = watch(waiter, root);
  for (auto _ : state) {
    waiter.expect({kv::platform::NotifyKind::Remove, kv::platform::ModifyKind::Any, {root + "/d"}});
    const Clock::time_point start = Clock::now();
    std::filesystem::rename(root + "/d", outside + "/d");
    const auto arrived = waiter.wait();
    if (!arrived) {
      state.SkipWithError("no event within 5 s");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(*arrived - start).count());
    state.PauseTiming();
    waiter.expect({kv::platform::NotifyKind::Create, kv::platform::ModifyKind::Any, {root + "/d"}});
    std::filesystem::rename(outside + "/d", root + "/d");
    (void)waiter.wait();
    (void)notifier->wait_until_idle(std::chrono::seconds(5));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MoveOutToEvent)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = kv::bench::take_smoke_flag(argc, argv);
  // The folder moved out waits out the notifier's pairing window at each
  // iteration: the smoke run times the plain rename only.
  kv::bench::BenchmarkArguments args(argc, argv, smoke, "BM_RenameToEvent/");
  benchmark::Initialize(&args.argc(), args.argv());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
