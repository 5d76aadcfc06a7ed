/*
 * Implements the watcher's clock on std::chrono::steady_clock, so that changes to the system time
 * do not shift its deadlines.
 */
#include "watcher/watcher_clock.h"

#include <thread>

namespace korvane::watcher {

namespace {

class SteadyClock final : public WatcherClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
  void wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, TimePoint deadline) override {
    wake.wait_until(lock, deadline);
  }
};

}  // namespace

WatcherClock& steady_watcher_clock() {
  // Built on the first call, which C++ makes thread-safe, and shared by later callers.
  static SteadyClock clock;
  return clock;
}

}  // namespace korvane::watcher
