// The files that the watcher's batches moved a moment ago, kept for a few
// seconds beyond their batch. A save that renames the file aside before it
// writes the new one (vim without backupcopy, a backup kept as f~) can span
// two batches; the new file at the old path then takes its item back.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "db/scan_batch.h"

namespace korvane::watcher {

class RecentMoves {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Long enough for a large file's save and a batch that waited for a scan.
  static constexpr std::chrono::seconds kMemory{10};
  // A mass rename need not be kept whole: the oldest go first.
  static constexpr std::size_t kLimit = 4096;

  // Keeps the moves of files (folders aside) made at `now`.
  void remember(std::span<const db::queries::ItemMove> moves, TimePoint now);
  // The moves made within kMemory before `now`, oldest first.
  std::vector<db::queries::ItemMove> live(TimePoint now);

 private:
  void expire(TimePoint now);

  std::mutex mutex_;
  std::deque<std::pair<TimePoint, db::queries::ItemMove>> moves_;
};

}  // namespace korvane::watcher
