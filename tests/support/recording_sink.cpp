/*
 * Keeps stored events in arrival order under one mutex that emitters, readers and waiters share.
 * Each stored event wakes the waiters, who count their matches again over the whole list.
 */
#include "support/recording_sink.h"

namespace korvane::testing {

Status RecordingEventSink::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  // A refused event is neither stored nor announced, so no waiter counts it.
  if (fail_) return io_error();
  events_.push_back({std::string(event), std::move(payload_json)});
  changed_.notify_all();
  return {};
}

std::vector<RecordedEvent> RecordingEventSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> RecordingEventSink::named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

bool RecordingEventSink::wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate runs before any sleep, so events already recorded count.
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& e : events_)
      if (e.name == name) ++n;
    return n >= count;
  });
}

void RecordingEventSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace korvane::testing
