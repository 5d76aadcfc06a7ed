// An event sink that keeps every emitted event, for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/events.h"

namespace korvane::testing {

struct RecordedEvent {
  std::string name;
  std::string payload;
};

class RecordingEventSink : public EventSink {
 public:
  Status emit(std::string_view event, std::string payload_json) override;
  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> named(std::string_view name) const;
  // Waits until at least `count` events of that name arrived; false on time-out.
  bool wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const;
  void clear();
  // Makes every later emit fail (delivery failure paths).
  void fail_next_emits(bool fail) { fail_ = fail; }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
  bool fail_ = false;
};

}  // namespace korvane::testing
