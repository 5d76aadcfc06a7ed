/*
 * A thread reads the work's progress about every millisecond and keeps each reading. fresh() asks
 * for one by raising asked_ and waits until answered_ catches up; finish() stops the thread and
 * hands over the list.
 */
#include "support/work_sampler.h"

#include <chrono>
#include <string>

namespace korvane::testing {

// The thread starts at once, so thread_ is declared last: run() needs the other members built.
WorkSampler::WorkSampler() : thread_([this] { run(); }) {}

WorkSampler::~WorkSampler() { (void)finish(); }

void WorkSampler::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Noted before the reading starts. If asked_ goes from 3 to 4 during the reading, only 3 is
    // answered, and the next round serves 4.
    const std::uint64_t asked = asked_;
    lock.unlock();
    const db::WorkProgress reading = db::read_work_progress();
    lock.lock();
    readings_.push_back(reading);
    if (asked > answered_) {
      answered_ = asked;
      last_asked_ = reading;
      changed_.notify_all();
    }
    // A reading every millisecond, at once when asked: the work keeps its core.
    changed_.wait_for(lock, std::chrono::milliseconds(1), [&] { return stopping_ || asked_ > answered_; });
  }
}

db::WorkProgress WorkSampler::fresh() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = ++asked_;
  changed_.notify_all();
  // A reading counts once it began after the ticket was taken.
  changed_.wait(lock, [&] { return answered_ >= ticket || stopping_; });
  return last_asked_;
}

std::vector<db::WorkProgress> WorkSampler::finish() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The destructor may call this after a test did; the thread is then no longer joinable.
  if (thread_.joinable()) thread_.join();
  return readings_;
}

std::string one_rising_work(const std::vector<db::WorkProgress>& readings, db::LibraryWork work) {
  // None, 10, 40, None passes, while None, 40, 10 gives "reading 2: 10 after 40".
  enum { Before, During, After } stage = Before;
  std::int64_t done = 0;
  for (std::size_t k = 0; k < readings.size(); ++k) {
    const db::WorkProgress& r = readings[k];
    const std::string at = "reading " + std::to_string(k) + ": ";
    if (r.work == db::LibraryWork::None) {
      if (stage == During) stage = After;
      continue;
    }
    if (r.work != work) return at + "another work";
    if (stage == After) return at + "the work again after its end";
    if (r.total != db::kWorkTotal) return at + "total " + std::to_string(r.total);
    if (r.done < done) return at + std::to_string(r.done) + " after " + std::to_string(done);
    if (r.done > r.total) return at + "past the total";
    stage = During;
    done = r.done;
  }
  return {};
}

}  // namespace korvane::testing
