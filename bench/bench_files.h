// What several benchmarks need besides a library: generated file trees,
// scratch folders, a count flag, the smoke switch, and the moment an awaited
// thing happened.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::bench {

// /tmp/korvane-NAME-bench-FILES: 20 folders of `sub_folders` folders each,
// the files spread evenly, a few bytes each so that sizes differ. Made once;
// a marker file says the tree is complete. KORVANE_BENCH_TREES names another
// folder than /tmp for them (a tree of millions of files wants its own disk).
std::string ensure_file_tree(std::string_view name, std::int64_t files, int sub_folders = 10);

// Reads every folder of the tree once, so that measurements read from memory.
void warm_tree(const std::string& tree);

// A fresh folder under the temporary directory, removed with its contents.
struct ScratchFolder {
  explicit ScratchFolder(std::string_view name);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  std::string path;
};

// Takes `FLAG=N` (FLAG such as "--files") out of argv, so that Google
// Benchmark never sees it; the last one given wins.
std::int64_t take_count_flag(int& argc, char** argv, std::string_view flag, std::int64_t fallback);

// The switch of the test command's smoke run, which every benchmark takes:
// removes "--smoke" from argv and answers whether it was there. Given it, a
// benchmark runs on a small set (a few thousand items or files, never the
// million-item library or file tree, which stay for explicit runs), once
// and briefly, so that the run takes seconds.
bool take_smoke_flag(int& argc, char** argv);

// The arguments for benchmark::Initialize: the caller's, and in a smoke run
// a short minimum time and, unless the caller gave a filter, `smoke_filter`
// (null: every case).
class BenchmarkArguments {
 public:
  BenchmarkArguments(int argc, char** argv, bool smoke, const char* smoke_filter = nullptr);
  int& argc() { return argc_; }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
  int argc_ = 0;
};

// The first time something happened since the last reset, from any thread.
class Arrival {
 public:
  using Clock = std::chrono::steady_clock;
  void reset() {
    std::lock_guard lock(mutex_);
    at_.reset();
  }
  void mark() {
    std::lock_guard lock(mutex_);
    if (!at_) at_ = Clock::now();
    changed_.notify_all();
  }
  // Waits at most five seconds.
  std::optional<Clock::time_point> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [this] { return at_.has_value(); });
    return at_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> at_;
};

}  // namespace korvane::bench
