/*
 * Holds size-limited queues of what recent batches did, which reconcile_watch_batch reads before
 * its write and fills after it. Every public call takes the mutex; those given a time first drop
 * expired entries, and the reads return copies that stay usable once the lock is released. Other
 * names of files ignore the clock and leave only by the size limit or clear().
 */
#include "watcher/recent_moves.h"

namespace korvane::watcher {

namespace {

template <typename Memory, typename Add>
void keep(Memory& memory, const Add& add, RecentMoves::TimePoint now) {
  // Of more than the limit, the first would only be let go again.
  const std::size_t skip = add.size() > RecentMoves::kLimit ? add.size() - RecentMoves::kLimit : 0;
  // Given 5000 items, the first 904 are skipped and the last 4096 push out whatever was held.
  for (const auto& one : add.subspan(skip)) {
    if (memory.size() == RecentMoves::kLimit) memory.pop_front();
    memory.emplace_back(now, one);
  }
}

template <typename Memory>
auto list(const Memory& memory) {
  std::vector<typename Memory::value_type::second_type> out;
  out.reserve(memory.size());
  for (const auto& [when, one] : memory) out.push_back(one);
  return out;
}

// Stops at the first entry young enough, so it relies on entries being appended in time order; one
// exactly kMemory old stays.
template <typename Memory>
void expire_from(Memory& memory, RecentMoves::TimePoint now) {
  while (!memory.empty() && now - memory.front().first > RecentMoves::kMemory) memory.pop_front();
}

}  // namespace

void RecentMoves::remember(std::span<const db::queries::ItemMove> moves, TimePoint now) {
  MutexLock lock(mutex_);
  expire(now);
  for (const db::queries::ItemMove& move : moves) {
    // Skipped before the limit is applied, so a folder's move pushes no file's move out.
    if (move.folder) continue;
    if (moves_.size() == kLimit) moves_.pop_front();
    moves_.emplace_back(now, move);
  }
}

void RecentMoves::remember_items(std::span<const InsertedItem> inserted, std::span<const std::int64_t> departed,
                                 TimePoint now) {
  MutexLock lock(mutex_);
  expire(now);
  keep(inserted_, inserted, now);
  keep(departed_, departed, now);
}

std::vector<db::queries::ItemMove> RecentMoves::live(TimePoint now) {
  MutexLock lock(mutex_);
  expire(now);
  return list(moves_);
}

std::vector<InsertedItem> RecentMoves::inserted(TimePoint now) {
  MutexLock lock(mutex_);
  expire(now);
  return list(inserted_);
}

std::vector<std::int64_t> RecentMoves::departed(TimePoint now) {
  MutexLock lock(mutex_);
  expire(now);
  return list(departed_);
}

void RecentMoves::remember_other_names(std::span<const InsertedItem> names) {
  MutexLock lock(mutex_);
  for (const InsertedItem& name : names) {
    // A pair already known keeps its place in the queue: meeting it again does not make it
    // younger.
    if (!other_names_known_.insert({name.id, name.path}).second) continue;
    if (other_names_.size() == kLimit) {
      // The set must mirror the queue: a pair left in it after eviction would be refused as known
      // when met again.
      other_names_known_.erase({other_names_.front().id, other_names_.front().path});
      other_names_.pop_front();
    }
    other_names_.push_back(name);
  }
}

std::vector<InsertedItem> RecentMoves::other_names() {
  MutexLock lock(mutex_);
  return {other_names_.begin(), other_names_.end()};
}

void RecentMoves::clear() {
  MutexLock lock(mutex_);
  other_names_.clear();
  other_names_known_.clear();
  moves_.clear();
  inserted_.clear();
  departed_.clear();
}

void RecentMoves::expire(TimePoint now) {
  expire_from(moves_, now);
  expire_from(inserted_, now);
  expire_from(departed_, now);
}

}  // namespace korvane::watcher
