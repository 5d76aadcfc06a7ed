#include "watcher/recent_moves.h"

namespace korvane::watcher {

void RecentMoves::remember(std::span<const db::queries::ItemMove> moves, TimePoint now) {
  std::lock_guard lock(mutex_);
  expire(now);
  for (const db::queries::ItemMove& move : moves) {
    if (move.folder) continue;
    if (moves_.size() == kLimit) moves_.pop_front();
    moves_.emplace_back(now, move);
  }
}

std::vector<db::queries::ItemMove> RecentMoves::live(TimePoint now) {
  std::lock_guard lock(mutex_);
  expire(now);
  std::vector<db::queries::ItemMove> out;
  out.reserve(moves_.size());
  for (const auto& [when, move] : moves_) out.push_back(move);
  return out;
}

void RecentMoves::expire(TimePoint now) {
  while (!moves_.empty() && now - moves_.front().first > kMemory) moves_.pop_front();
}

}  // namespace korvane::watcher
