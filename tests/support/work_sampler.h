// Reads the progress of the library's long work on a thread of its own, as
// the window does while it waits for an answer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "db/work_progress.h"

namespace korvane::testing {

class WorkSampler {
 public:
  WorkSampler();
  ~WorkSampler();
  WorkSampler(const WorkSampler&) = delete;
  WorkSampler& operator=(const WorkSampler&) = delete;

  // A reading that the sampler's thread took after this call began: the
  // progress as another thread sees it at this moment of the work.
  db::WorkProgress fresh();
  // Every reading, in the order taken; the thread ends first.
  std::vector<db::WorkProgress> finish();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<db::WorkProgress> readings_;
  db::WorkProgress last_asked_;
  std::uint64_t asked_ = 0;
  std::uint64_t answered_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// Readings that show one work of `work` and nothing else: none, then that
// work never going back and never past its total, then none. Empty when so,
// otherwise what is wrong.
std::string one_rising_work(const std::vector<db::WorkProgress>& readings, db::LibraryWork work);

}  // namespace korvane::testing
