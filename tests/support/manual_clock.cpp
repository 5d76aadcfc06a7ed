/*
 * Keeps a time that only advance moves, with one mutex guarding all state and one condition
 * variable announcing every change. Sleepers and the test's wait_for methods block on that same
 * variable, so both sides use notify_all.
 */
#include "support/manual_clock.h"

namespace korvane::testing {

ManualClock::TimePoint ManualClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::sleep_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  if (released_) return;
  const TimePoint until = now_ + duration;
  ++sleeps_;
  sleeping_ = true;
  changed_.notify_all();
  // A sleep of 50 ms stays blocked after advance(30) and returns after a further advance(20).
  changed_.wait(lock, [&] { return released_ || now_ >= until; });
  sleeping_ = false;
}

void ManualClock::wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, TimePoint) {
  {
    // The clock's own mutex is released before waiting on the caller's lock, so the test can still
    // advance the time.
    std::lock_guard own(mutex_);
    ++timed_waits_;
    changed_.notify_all();
  }
  // The caller looks at the time again on return; polling keeps a
  // notification that comes between its check and this wait from being lost.
  wake.wait_for(lock, std::chrono::milliseconds(1));
}

void ManualClock::advance(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  now_ += duration;
  changed_.notify_all();
}

void ManualClock::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

bool ManualClock::wait_for_timed_wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const std::size_t seen = timed_waits_;
  return changed_.wait_for(lock, timeout, [&] { return timed_waits_ > seen; });
}

bool ManualClock::wait_for_sleep(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // After advance, sleeping_ stays true until the woken thread runs, so waiting for the next sleep
  // needs a higher count.
  return changed_.wait_for(lock, timeout, [&] { return sleeps_ >= count && sleeping_; });
}

std::size_t ManualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace korvane::testing
