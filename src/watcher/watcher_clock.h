// The time the watcher thread debounces and waits by. The product runs on the
// monotonic clock; tests drive a clock by hand, so that a 350 ms window or a
// 7 s scan wait is checked without sleeping through it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace korvane::watcher {

class WatcherClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~WatcherClock() = default;
  virtual TimePoint now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
  // Waits on `wake` (whose mutex `lock` holds) until notified or until this
  // clock reaches `deadline`; may return early, the caller looks again.
  virtual void wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, TimePoint deadline) = 0;
};

// The monotonic clock of the system.
WatcherClock& steady_watcher_clock();

}  // namespace korvane::watcher
