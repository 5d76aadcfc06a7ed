// The batch writer on 100,000 synthetic candidates (native identities, paths
// shaped like a documents tree): into an empty library, and again into the
// library that already holds them (a rescan). Beside them the write's floor:
// the same rows put in with the writer's own INSERT, prepared once, in one
// transaction, with nothing looked up.
//
//   scan_batch_bench               100,000 candidates
//   scan_batch_bench --files=N     another size
//   scan_batch_bench --smoke       2,000 files, for CI
// Each run works on a fresh library file under /tmp. Besides the time, the
// counters give the heap the writer itself holds at its peak and SQLite's own
// peak, both per candidate (the candidates themselves not counted).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "bench_files.h"
#include "db/library_database.h"
#include "db/scan_batch.h"
#include "watcher/entry.h"

namespace kv = korvane;
namespace w = korvane::watcher;

// Every C++ allocation of the process is counted, so that the writer's peak
// heap can be read around one call.
namespace {
// Live bytes and their highest value so far. They are atomic because operator new may run on any
// thread, and their constant initialisation has them ready for allocations made before main.
std::atomic<std::int64_t> g_heap_now{0};
std::atomic<std::int64_t> g_heap_peak{0};

// fetch_add returns the old value, hence n is added once more to get the new total. The loop
// raises the peak without a lock: a failed exchange reloads `peak`, and the loop stops as soon as
// another thread has stored a value at least as high.
void note_alloc(std::size_t n) {  // usable size: what delete will count off
  const std::int64_t now = g_heap_now.fetch_add(static_cast<std::int64_t>(n)) + static_cast<std::int64_t>(n);
  std::int64_t peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

// Replaces the global operator; the standard array form of new ends up here as well. A request for
// 0 bytes becomes 1, because malloc(0) may return null while new must return a usable pointer or
// throw.
[[gnu::noinline]] void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(malloc_usable_size(p));
  return p;
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // The size has to be read before the free, as the block can't be queried afterwards. Using the
  // usable size on both sides keeps the count balanced even where malloc gave more than was asked.
  g_heap_now.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}
// The size the compiler passes is the requested one, which may be smaller than what note_alloc
// added, so it is ignored.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

std::int64_t g_files = 100'000;
std::vector<w::ScanCandidate> g_candidates;

// Sixteen parameters for seventeen columns: is_favorite is the literal 0, so watch_root_id is ?16.
// The binds in BM_BareInsertFloor follow this numbering and must change with it.
constexpr std::string_view kInsert =
    "INSERT INTO items (stable_key, volume_id, file_id, path, normalized_path, parent_path, name, extension, "
    "item_kind, identity_kind, size_bytes, modified_at, added_at, last_seen_at, status, is_favorite, "
    "watch_root_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, 0, ?16)";

void make_candidates() {
  const char* extensions[] = {"pdf", "jpg", "txt", "docx"};
  g_candidates.reserve(static_cast<std::size_t>(g_files));
  for (std::int64_t i = 0; i < g_files; ++i) {
    // Each folder gets 500 files and each project ten folders, so no path repeats. File 5501 is
    // projet-1/lot-1/document_1.jpg: 5501 / 5000 = 1, 5501 / 500 % 10 = 1, 5501 % 500 = 1, and
    // 5501 % 4 picks jpg.
    const std::string folder =
        "/home/camille/Documents/projet-" + std::to_string(i / 5000) + "/lot-" + std::to_string(i / 500 % 10);
    const std::string ext = extensions[i % 4];
    const std::string name = "document_" + std::to_string(i % 500) + "." + ext;
    w::WalkEntry entry;
    entry.path = folder + "/" + name;
    entry.name = name;
    entry.extension = ext;
    entry.size = static_cast<std::uint64_t>(1000 + i);
    entry.modified = 1'700'000'000'000 + i;
    entry.kind = w::EntryKind::File;
    std::array<std::uint8_t, 16> id{};
    // Writes i into the first eight bytes, highest byte first, so each candidate has a different
    // identity: 258 puts 1 in id[6] and 2 in id[7].
    for (int b = 0; b < 8; ++b) id[7 - b] = static_cast<std::uint8_t>(i >> (8 * b));
    w::ScanCandidate c;
    // Has to come before the move of `entry` below, which leaves its path unspecified.
    c.normalized_path = entry.path;
    c.parent_path = folder;
    c.entry = std::move(entry);
    c.identity = w::format_windows_identity(0x5eed, id);
    c.identity_source = w::IdentitySource::Native;
    c.watch_root_id = 1;
    g_candidates.push_back(std::move(c));
  }
}

// A fresh library for one benchmark, holding the watch root with id 1 that the candidates name.
// dir_ is declared before db_, so it is destroyed after it, and the destructor closes the
// connection before either goes: the folder outlives the open database.
class BenchLibrary {
 public:
  BenchLibrary() {
    auto opened = kv::db::open_database(dir_.path + "/korvane.sqlite3");
    if (!opened) std::abort();
    db_ = std::move(opened->database);
    if (!db_.connection.exec("INSERT INTO watch_roots (id, path, normalized_path, recursive, created_at) VALUES "
                             "(1, '/home/camille/Documents', '/home/camille/Documents', 1, 1)")) {
      std::abort();
    }
  }
  ~BenchLibrary() { (void)db_.connection.close(); }
  kv::db::Connection& connection() { return db_.connection; }

 private:
  kv::bench::ScratchFolder dir_{"scan-batch"};
  kv::db::LibraryDatabase db_;
};

// Call start() just before the measured work. It lowers the heap peak to the present level and
// resets SQLite's high-water mark to its current use, so candidates and library already in memory
// fall into the baseline.
struct PeakMemory {
  std::int64_t heap_before = 0;
  void start() {
    heap_before = g_heap_now.load();
    g_heap_peak.store(heap_before);
    sqlite3_memory_highwater(1);
  }
  // Both figures are growth over the baseline, divided by the number of candidates: a peak
  // 30,000,000 bytes above it with 100,000 candidates reads as 300. Passing 0 reads SQLite's mark
  // without resetting it.
  void report(benchmark::State& state, std::int64_t sqlite_before) const {
    const double n = static_cast<double>(g_candidates.size());
    state.counters["heap_B_per_cand"] = static_cast<double>(g_heap_peak.load() - heap_before) / n;
    state.counters["sqlite_B_per_cand"] = static_cast<double>(sqlite3_memory_highwater(0) - sqlite_before) / n;
  }
};

void apply_or_fail(benchmark::State& state, kv::db::Connection& connection) {
  auto outcome = kv::db::queries::apply_scan_batch(connection, g_candidates);
  if (!outcome) state.SkipWithError(outcome.error().message.c_str());
  benchmark::DoNotOptimize(outcome);
}

void BM_ApplyIntoEmptyLibrary(benchmark::State& state) {
  PeakMemory memory;
  std::int64_t sqlite_before = 0;
  for (auto _ : state) {
    // The inner scope opens and closes with the clock stopped, so creating the library, closing it
    // and removing its folder are not timed; only the call to the writer is.
    state.PauseTiming();
    {
      BenchLibrary library;
      sqlite_before = sqlite3_memory_used();
      memory.start();
      state.ResumeTiming();
      apply_or_fail(state, library.connection());
      state.PauseTiming();
      // Each round overwrites the counters, so the values shown are those of the last one.
      memory.report(state, sqlite_before);
    }
    state.ResumeTiming();
  }
  // This counter kind multiplies by the iterations before dividing by the time: 100,000
  // candidates, three rounds and 1.5 s give 200,000 per second.
  state.counters["cand_per_s"] =
      benchmark::Counter(static_cast<double>(g_candidates.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ApplyRescan(benchmark::State& state) {
  BenchLibrary library;
  // The first fill happens outside the timed loop and before memory.start(), so that time and
  // peaks belong to the rescans alone.
  apply_or_fail(state, library.connection());
  PeakMemory memory;
  const std::int64_t sqlite_before = sqlite3_memory_used();
  memory.start();
  for (auto _ : state) apply_or_fail(state, library.connection());
  memory.report(state, sqlite_before);
  state.counters["cand_per_s"] =
      benchmark::Counter(static_cast<double>(g_candidates.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// A rescan after every 10th file changed its size and time, beside the
// unchanged one: each round changes them again.
void BM_ApplyTouchedRescan(benchmark::State& state) {
  BenchLibrary library;
  apply_or_fail(state, library.connection());
  // A separate copy, so that g_candidates keeps the original values as the base for each round and
  // for the other benchmarks.
  std::vector<w::ScanCandidate> touched = g_candidates;
  std::int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (std::size_t i = 0; i < touched.size(); i += 10) {
      // Computed from the originals and the round, so every round differs from the one before:
      // candidate 10 has size 1010, then 1011 in round 1 and 1012 in round 2.
      touched[i].entry.size = g_candidates[i].entry.size.value() + static_cast<std::uint64_t>(round);
      // The time is in milliseconds; steps of 1000 move it by a whole second, which still shows
      // after a division to seconds such as the one in the floor's INSERT.
      touched[i].entry.modified = g_candidates[i].entry.modified.value() + round * 1000;
    }
    state.ResumeTiming();
    auto outcome = kv::db::queries::apply_scan_batch(library.connection(), touched);
    if (!outcome) state.SkipWithError(outcome.error().message.c_str());
    benchmark::DoNotOptimize(outcome);
  }
  state.counters["cand_per_s"] =
      benchmark::Counter(static_cast<double>(g_candidates.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// The floor: the writer's INSERT for every row, nothing checked or looked up.
void BM_BareInsertFloor(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      BenchLibrary library;
      kv::db::Connection& connection = library.connection();
      state.ResumeTiming();
      // One transaction for all rows, begun and committed with the clock running, so the floor
      // includes the cost of the commit.
      auto transaction = kv::db::Transaction::begin(connection);
      for (const w::ScanCandidate& c : g_candidates) {
        auto insert = connection.prepare(kInsert);
        insert->bind(1, c.identity.stable_key)
            .bind(2, c.identity.volume_id)
            .bind(3, c.identity.file_id)
            .bind(4, c.entry.path)
            .bind(5, c.normalized_path)
            .bind(6, c.parent_path)
            .bind(7, c.entry.name)
            .bind(8, c.entry.extension)
            .bind(9, "file")
            .bind(10, "windows")
            .bind(11, static_cast<std::int64_t>(*c.entry.size))
            .bind(12, *c.entry.modified / 1000)
            .bind(13, std::int64_t{1'700'000'000})
            .bind(14, std::int64_t{1'700'000'000})
            .bind(15, "available")
            .bind(16, c.watch_root_id);
        if (!insert->run()) state.SkipWithError("insert failed");
      }
      if (!transaction->commit()) state.SkipWithError("commit failed");
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.counters["cand_per_s"] =
      benchmark::Counter(static_cast<double>(g_candidates.size()), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = kv::bench::take_smoke_flag(argc, argv);
  // g_files must be final before make_candidates runs, because the benchmarks take their number of
  // candidates from the vector it fills.
  g_files = kv::bench::take_count_flag(argc, argv, "--files", smoke ? 2000 : g_files);
  make_candidates();
  benchmark::RegisterBenchmark("scan_batch/empty_library", BM_ApplyIntoEmptyLibrary)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RegisterBenchmark("scan_batch/rescan", BM_ApplyRescan)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("scan_batch/rescan_touched", BM_ApplyTouchedRescan)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RegisterBenchmark("scan_batch/bare_insert_floor", BM_BareInsertFloor)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  kv::bench::BenchmarkArguments args(argc, argv, smoke);
  benchmark::Initialize(&args.argc(), args.argv());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
