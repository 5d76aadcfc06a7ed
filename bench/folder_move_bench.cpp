// A folder with the whole scan benchmark's tree below it (100,000 files in
// 220 folders) moved to a new name through the batch writer, as the watcher
// hands over a rename: one candidate, the folder at its new path with its own
// identity, and every row below it following in the same transaction. Beside
// it the floor: the bare prefix rewrite of the same rows' three path columns
// in one UPDATE, in one transaction.
// Goal: the move within 2 s.
//
//   folder_move_bench               the 100,000-file tree of scan_bench
//   folder_move_bench --files=N     another size (the tree of that size)
//   folder_move_bench --smoke                    the 200-file check that CI runs
// The library is indexed once from the real tree (real identities); the tree
// on disk is only read. Each iteration moves the folder there and back.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "bench_files.h"
#include "db/library_database.h"
#include "db/scan_batch.h"
#include "platform/file_system.h"
#include "watcher/entry.h"

namespace kv = korvane;
namespace w = korvane::watcher;

namespace {

std::int64_t g_files = 100'000;

w::ScanCandidate candidate_for(const std::string& path) {
  auto metadata = kv::platform::default_file_system().metadata(path, /*follow=*/false);
  if (!metadata) std::abort();
  auto candidate = w::build_scan_candidate(w::entry_from_metadata(path, *metadata, /*follow=*/false), 1);
  if (!candidate) std::abort();
  return std::move(*candidate);
}

// The folder's candidate at another name beside it, with its own identity.
w::ScanCandidate renamed(const w::ScanCandidate& folder, const std::string& path) {
  w::ScanCandidate out = folder;
  out.entry.path = path;
  out.entry.name = std::filesystem::path(path).filename().string();
  out.normalized_path = *w::normalize_db_path(path);
  return out;
}

class MovedTree {
 public:
  explicit MovedTree(std::int64_t files) {
    tree_ = kv::bench::ensure_file_tree("scan", files);
    kv::bench::warm_tree(tree_);
    auto opened = kv::db::open_database(dir_.path + "/korvane.sqlite3");
    if (!opened) std::abort();
    db_ = std::move(opened->database);
    const std::string parent = std::filesystem::path(tree_).parent_path().string();
    auto root = db_.connection.prepare(
        "INSERT INTO watch_roots (id, path, normalized_path, recursive, created_at) VALUES (1, ?1, ?1, 1, 1)");
    if (!root || !root->bind(1, parent).run()) std::abort();

    std::vector<w::ScanCandidate> all;
    all.push_back(candidate_for(tree_));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree_)) {
      all.push_back(candidate_for(entry.path().string()));
    }
    descendants_ = static_cast<std::int64_t>(all.size()) - 1;
    if (!kv::db::queries::apply_scan_batch(connection(), all)) std::abort();
    at_home_ = all.front();
    away_ = renamed(at_home_, tree_ + "-renamed");
  }
  ~MovedTree() { (void)db_.connection.close(); }

  kv::db::Connection& connection() { return db_.connection; }
  std::int64_t descendants() const { return descendants_; }
  const std::string& tree() const { return tree_; }
  std::string current() const { return home_ ? at_home_.normalized_path : away_.normalized_path; }

  // Moves the folder to the other of its two names.
  bool move() {
    home_ = !home_;
    const w::ScanCandidate& to = home_ ? at_home_ : away_;
    auto outcome = kv::db::queries::apply_scan_batch(connection(), std::span(&to, 1));
    return outcome && outcome->moved == 1;
  }

 private:
  kv::bench::ScratchFolder dir_{"folder-move"};
  kv::db::LibraryDatabase db_;
  std::string tree_;
  std::int64_t descendants_ = 0;
  w::ScanCandidate at_home_;
  w::ScanCandidate away_;
  bool home_ = true;
};

MovedTree& moved_tree() {
  static MovedTree tree(g_files);
  return tree;
}

// The 200-file check that CI runs.
void BM_Smoke_FolderMove(benchmark::State& state) {
  static MovedTree tree(200);
  for (auto _ : state) {
    if (!tree.move()) state.SkipWithError("the folder did not move");
  }
}

void BM_FolderMoveThroughTheWriter(benchmark::State& state) {
  MovedTree& tree = moved_tree();
  for (auto _ : state) {
    if (!tree.move()) state.SkipWithError("the folder did not move");
  }
  state.counters["descendants"] = static_cast<double>(tree.descendants());
}

// The floor: the three path columns of the same rows rewritten by one bare
// UPDATE on the key range, nothing else looked at.
void BM_BarePrefixRewriteFloor(benchmark::State& state) {
  MovedTree& tree = moved_tree();
  kv::db::Connection& connection = tree.connection();
  std::string from = tree.current();  // where the writer left the subtree
  std::string to = from == tree.tree() ? tree.tree() + "-renamed" : tree.tree();
  for (auto _ : state) {
    auto transaction = kv::db::Transaction::begin(connection);
    auto rewrite = connection.prepare(
        "UPDATE items SET normalized_path = ?1 || substr(normalized_path, ?2), path = ?1 || substr(path, ?2), "
        "parent_path = ?1 || substr(parent_path, ?2) WHERE normalized_path >= ?3 AND normalized_path < ?4");
    const std::string low = from + "/";
    const std::string high = from + "0";
    if (!rewrite || !rewrite->bind(1, to).bind(2, static_cast<std::int64_t>(from.size()) + 1).bind(3, low).bind(4, high).run() ||
        !transaction || !transaction->commit()) {
      state.SkipWithError("rewrite failed");
    }
    std::swap(from, to);
  }
}

}  // namespace

BENCHMARK(BM_Smoke_FolderMove)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FolderMoveThroughTheWriter)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BarePrefixRewriteFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
  const bool smoke = kv::bench::take_smoke_flag(argc, argv);
  g_files = kv::bench::take_count_flag(argc, argv, "--files", g_files);
  kv::bench::BenchmarkArguments args(argc, argv, smoke, "Smoke");
  benchmark::Initialize(&args.argc(), args.argv());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
