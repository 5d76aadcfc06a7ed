// What the watcher's batches did a moment ago, kept for a few seconds beyond
// their batch. A save can span several batches: one that renames the file
// aside before it writes the new one (vim without backupcopy, a backup kept
// as f~), one that writes a temporary long enough for a batch to meet it
// (sed -i, exiftool), a move between file systems (a copy, then a delete).
// The later batch then gives the item back to the file at the user's path.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "db/scan_batch.h"
#include "core/thread_annotations.h"

namespace korvane::watcher {

// An item a batch inserted, with its display path.
struct InsertedItem {
  std::int64_t id = 0;
  std::string path;

  bool operator==(const InsertedItem&) const = default;
};

class RecentMoves {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Long enough for a large file's save and a batch that waited for a scan.
  static constexpr std::chrono::seconds kMemory{10};
  // A mass rename need not be kept whole: the oldest go first.
  static constexpr std::size_t kLimit = 4096;

  // Keeps the moves of files (folders aside) made at `now`.
  void remember(std::span<const db::queries::ItemMove> moves, TimePoint now);
  // Keeps the items a batch inserted, and those it found gone, at `now`.
  void remember_items(std::span<const InsertedItem> inserted, std::span<const std::int64_t> departed, TimePoint now);
  // The moves made within kMemory before `now`, oldest first.
  std::vector<db::queries::ItemMove> live(TimePoint now);
  // The items inserted, and those found gone, within kMemory before `now`.
  std::vector<InsertedItem> inserted(TimePoint now);
  std::vector<std::int64_t> departed(TimePoint now);

  // Other names of files whose row is at one name (hard links), by item:
  // kept however long ago they were met, up to kLimit (the oldest go), for
  // the item to follow the file once the name it has is removed.
  void remember_other_names(std::span<const InsertedItem> names);
  std::vector<InsertedItem> other_names();
  // Forgets everything kept: the item ids name the items of a library that
  // has been replaced.
  void clear();

 private:
  void expire(TimePoint now) KV_REQUIRES(mutex_);

  Mutex mutex_;
  std::deque<std::pair<TimePoint, db::queries::ItemMove>> moves_ KV_GUARDED_BY(mutex_);
  std::deque<std::pair<TimePoint, InsertedItem>> inserted_ KV_GUARDED_BY(mutex_);
  std::deque<std::pair<TimePoint, std::int64_t>> departed_ KV_GUARDED_BY(mutex_);
  std::deque<InsertedItem> other_names_ KV_GUARDED_BY(mutex_);  // oldest first
  std::set<std::pair<std::int64_t, std::string>> other_names_known_ KV_GUARDED_BY(mutex_);
};

}  // namespace korvane::watcher
