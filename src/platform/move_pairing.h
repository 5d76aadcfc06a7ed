// The pairing of a move's two ends. The system reports a move as two events
// sharing a cookie: the entry left a folder (moved away), then it arrived in
// another (moved to). Each watched root sees the ends its own folders hold, so
// one move can be a rename inside one root, a move out of another and a move
// into a third. An end whose other end never comes (its folder is not
// watched) is what the move amounts to for that root: an entry removed, or
// one created.
//
// No system calls: the notifier feeds the events in and applies what comes
// out, and `Payload` is whatever travels with a moved entry (the notifier's
// detached subtree of watched folders).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/notifier.h"

namespace korvane::platform {

// One end of a move away, as one root saw it.
template <class Payload>
struct MoveHalf {
  std::uint64_t root = 0;
  std::string from_path;
  Payload moved{};
};

template <class Payload>
class MovePairing {
 public:
  using Clock = std::chrono::steady_clock;

  // A move resolved: its halves that no arrival claimed moved out of their
  // roots.
  struct Ended {
    std::vector<NotifyEvent> removed;  // one Remove per path, in the halves' order
    std::vector<Payload> released;     // what those halves carried, to be let go
  };

  // One root's view of an arrival.
  struct Arrival {
    // Modify/Name {from, to} when a half of that root was waiting, else
    // Create {to}: moved in from outside the root.
    NotifyEvent event;
    bool paired = false;
    Payload moved{};  // the claimed half's payload
  };

  // A move away: its halves wait until `deadline` for their other end. A move
  // still pending under the same cookie is resolved first and returned (the
  // system reuses cookies). A move no root saw is not kept.
  std::optional<Ended> away(std::uint32_t cookie, std::vector<MoveHalf<Payload>> halves, Clock::time_point deadline) {
    std::optional<Ended> earlier = resolve(cookie);
    if (!halves.empty()) pending_.emplace(cookie, Pending{deadline, std::move(halves)});
    return earlier;
  }

  // The arrival end of `cookie` in `root`, at `to_path`: claims that root's
  // waiting half, if any. Called once per root that sees the arrival, then
  // `arrived` once.
  Arrival arrive(std::uint32_t cookie, std::uint64_t root, std::string to_path) {
    Arrival arrival;
    auto it = pending_.find(cookie);
    if (it != pending_.end()) {
      auto& halves = it->second.halves;
      // The latest half of that root: the one a repeated move away left.
      auto half = std::find_if(halves.rbegin(), halves.rend(), [&](const auto& h) { return h.root == root; });
      if (half != halves.rend()) {
        arrival.event = {NotifyKind::Modify, ModifyKind::Name, {std::move(half->from_path), std::move(to_path)}};
        arrival.paired = true;
        arrival.moved = std::move(half->moved);
        halves.erase(std::next(half).base());
        return arrival;
      }
    }
    arrival.event = {NotifyKind::Create, ModifyKind::Any, {std::move(to_path)}};
    return arrival;
  }

  // Every root has seen the arrival of `cookie`: the move ends, and the
  // halves left unclaimed moved out of their roots.
  std::optional<Ended> arrived(std::uint32_t cookie) { return resolve(cookie); }

  // The moves whose grace ended by `now`, in cookie order; `Clock::time_point::max()`
  // ends them all.
  std::vector<Ended> expire(Clock::time_point now) {
    std::vector<Ended> out;
    for (auto it = pending_.begin(); it != pending_.end();) {
      auto next = std::next(it);
      if (it->second.deadline <= now) out.push_back(end(it));
      it = next;
    }
    return out;
  }

  // The root is no longer watched: its halves are forgotten without a
  // report, and their payloads handed back to be let go.
  std::vector<Payload> drop_root(std::uint64_t root) {
    std::vector<Payload> out;
    for (auto it = pending_.begin(); it != pending_.end();) {
      auto& halves = it->second.halves;
      for (auto half = halves.begin(); half != halves.end();) {
        if (half->root != root) {
          ++half;
          continue;
        }
        out.push_back(std::move(half->moved));
        half = halves.erase(half);
      }
      it = halves.empty() ? pending_.erase(it) : std::next(it);
    }
    return out;
  }

  bool empty() const { return pending_.empty(); }

  // The earliest deadline of a pending move.
  std::optional<Clock::time_point> next_deadline() const {
    std::optional<Clock::time_point> out;
    for (const auto& [cookie, move] : pending_) {
      if (!out || move.deadline < *out) out = move.deadline;
    }
    return out;
  }

 private:
  struct Pending {
    Clock::time_point deadline;
    std::vector<MoveHalf<Payload>> halves;  // those not claimed yet
  };

  std::optional<Ended> resolve(std::uint32_t cookie) {
    auto it = pending_.find(cookie);
    if (it == pending_.end()) return std::nullopt;
    return end(it);
  }

  Ended end(typename std::map<std::uint32_t, Pending>::iterator it) {
    Pending move = std::move(it->second);
    pending_.erase(it);
    Ended ended;
    for (MoveHalf<Payload>& half : move.halves) {
      NotifyEvent removed{NotifyKind::Remove, ModifyKind::Any, {std::move(half.from_path)}};
      if (std::find(ended.removed.begin(), ended.removed.end(), removed) == ended.removed.end()) {
        ended.removed.push_back(std::move(removed));
      }
      ended.released.push_back(std::move(half.moved));
    }
    return ended;
  }

  std::map<std::uint32_t, Pending> pending_;  // by cookie
};

}  // namespace korvane::platform
