// The directory walk of a generated tree: entries read, identities taken and
// scan candidates built, against GNU find printing inode, size and time of the
// same tree (its floor: one listing per folder and one stat per entry).
//
//   walk_bench               100,000 files in 200 folders under /tmp
//   walk_bench --files=N     another size (rounded to whole folders)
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

#include "state.h"
#include "watcher/walker.h"

namespace kv = korvane;
namespace w = korvane::watcher;

namespace {

constexpr int kTopFolders = 20;
constexpr int kSubFolders = 10;

std::int64_t g_files = 100'000;
std::string g_tree;

class NullSink final : public kv::EventSink {
 public:
  kv::Status emit(std::string_view, std::string) override { return {}; }
};

// 20 folders of 10 folders each, the files spread evenly, with a few bytes
// each so that sizes differ. Made once; a marker file says it is complete.
void ensure_tree() {
  namespace fs = std::filesystem;
  g_tree = "/tmp/korvane-walk-bench-" + std::to_string(g_files);
  const fs::path marker = fs::path(g_tree) / ".complete";
  if (fs::exists(marker)) return;
  fs::remove_all(g_tree);
  const std::int64_t per_folder = std::max<std::int64_t>(1, g_files / (kTopFolders * kSubFolders));
  char name[64];
  for (int t = 0; t < kTopFolders; ++t) {
    for (int s = 0; s < kSubFolders; ++s) {
      const fs::path folder = fs::path(g_tree) / ("projet-" + std::to_string(t)) / ("lot-" + std::to_string(s));
      fs::create_directories(folder);
      for (std::int64_t f = 0; f < per_folder; ++f) {
        std::snprintf(name, sizeof name, "document_%05lld.%s", static_cast<long long>(f),
                      f % 3 == 0 ? "pdf" : (f % 3 == 1 ? "jpg" : "txt"));
        std::ofstream(folder / name) << std::string(static_cast<std::size_t>(f % 64), 'x');
      }
    }
  }
  std::ofstream(marker) << "ok";
}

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
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--files=", 8) == 0) {
      g_files = std::atoll(argv[i] + 8);
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      --i;
    }
  }
  ensure_tree();
  // Warm the caches once so that both sides read from memory.
  (void)std::system(("find " + g_tree + " > /dev/null").c_str());
  benchmark::RegisterBenchmark("walk/entries+candidates", BM_WalkAndBuildCandidates)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(2.0);
  benchmark::RegisterBenchmark("walk/find_floor", BM_FindFloor)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->MinTime(2.0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
