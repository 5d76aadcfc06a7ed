// The directory walk of a generated tree: entries read, identities taken and
// scan candidates built, against GNU find printing inode, size and time of the
// same tree (its floor: one listing per folder and one stat per entry).
//
//   walk_bench               100,000 files in 200 folders under /tmp
//   walk_bench --files=N     another size (rounded to whole folders)
//   walk_bench --smoke       2,000 files, briefly, for CI
// The tree is made once and kept (/tmp/korvane-walk-bench-N) for later runs.
// Google Benchmark flags apply.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_files.h"
#include "app/state.h"
#include "watcher/walker.h"

namespace kv = korvane;
namespace w = korvane::watcher;

namespace {

std::int64_t g_files = 100'000;
std::string g_tree;

class NullSink final : public kv::EventSink {
 public:
  kv::Status emit(std::string_view, std::string) override { return {}; }
};

std::size_t heap_bytes(const std::string& s) {
  // Short texts live inside the string object itself.
  return s.capacity() > 15 ? s.capacity() + 1 : 0;
}

std::size_t heap_bytes(const std::optional<std::string>& s) { return s ? heap_bytes(*s) : 0; }

std::size_t candidate_bytes(const w::ScanCandidate& c) {
  return sizeof c + heap_bytes(c.entry.path) + heap_bytes(c.entry.name) + heap_bytes(c.entry.extension) +
         heap_bytes(c.normalized_path) + heap_bytes(c.parent_path) + heap_bytes(c.identity.stable_key) +
         heap_bytes(c.identity.volume_id) + heap_bytes(c.identity.file_id);
}

void BM_WalkAndBuildCandidates(benchmark::State& state) {
  kv::state::AppState app;
  NullSink sink;
  std::size_t candidates = 0;
  double bytes_per_candidate = 0;
  std::uint64_t native = 0;
  for (auto _ : state) {
    w::ScanProgressState progress;
    progress.scan_id = "bench";
    w::FlushContext flush{progress, 1, app, sink};
    kv::CancelFlag cancel;
    const w::WalkResult result = w::walk_root(g_tree, w::WalkOptions{}, cancel, flush);
    benchmark::DoNotOptimize(result.counters.entries_emitted);
    state.PauseTiming();
    candidates = progress.candidates.size();
    std::size_t bytes = 0;
    native = 0;
    for (const auto& c : progress.candidates) {
      bytes += candidate_bytes(c);
      native += c.identity_source == w::IdentitySource::Native;
    }
    bytes_per_candidate = candidates ? static_cast<double>(bytes) / candidates : 0;
    state.ResumeTiming();
  }
  state.counters["candidates"] = static_cast<double>(candidates);
  state.counters["native_identities"] = static_cast<double>(native);
  state.counters["bytes_per_candidate"] = bytes_per_candidate;
  state.counters["entries_per_s"] =
      benchmark::Counter(static_cast<double>(candidates), benchmark::Counter::kIsIterationInvariantRate);
}

// GNU find as the floor: the same listings and one stat per entry, nothing more.
void BM_FindFloor(benchmark::State& state) {
  const std::string command = "find " + g_tree + " -printf '%i %s %T@\\n' > /dev/null";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("find failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["entries_per_s"] =
      benchmark::Counter(static_cast<double>(g_files), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = kv::bench::take_smoke_flag(argc, argv);
  g_files = kv::bench::take_count_flag(argc, argv, "--files", smoke ? 2000 : g_files);
  const double min_time = smoke ? 0.01 : 2.0;
  g_tree = kv::bench::ensure_file_tree("walk", g_files);
  // Warm the caches once so that both sides read from memory.
  kv::bench::warm_tree(g_tree);
  benchmark::RegisterBenchmark("walk/entries+candidates", BM_WalkAndBuildCandidates)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(min_time);
  benchmark::RegisterBenchmark("walk/find_floor", BM_FindFloor)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->MinTime(min_time);
  kv::bench::BenchmarkArguments args(argc, argv, smoke);
  benchmark::Initialize(&args.argc(), args.argv());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
