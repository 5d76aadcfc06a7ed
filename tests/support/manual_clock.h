// A watcher clock that moves only when the test says so. Sleeps block until
// the test has advanced past them; timed waits poll briefly in real time so
// that a message still wakes them, and are counted so that a test can tell
// when the watcher thread has taken everything queued and is waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "watcher/watcher_clock.h"

namespace korvane::testing {

class ManualClock final : public watcher::WatcherClock {
 public:
  TimePoint now() override;
  void sleep_for(std::chrono::milliseconds duration) override;
  void wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, TimePoint deadline) override;

  void advance(std::chrono::milliseconds duration);
  // From now on sleeps return at once (teardown: nothing may stay blocked).
  void release();

  // Waits until some thread starts a timed wait after this call began, that
  // is until the watcher has drained its queue inside a window; false when
  // `timeout` (real time) passed first.
  bool wait_for_timed_wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until `count` sleeps have started and one is blocked now.
  bool wait_for_sleep(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::size_t sleeps() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  TimePoint now_{};
  std::size_t timed_waits_ = 0;
  std::size_t sleeps_ = 0;
  bool sleeping_ = false;
  bool released_ = false;
};

}  // namespace korvane::testing
