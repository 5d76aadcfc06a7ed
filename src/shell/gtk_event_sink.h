// The back end's events on their way into the window. Emitters run on any
// thread; delivery happens on the main thread, in emission order.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/events.h"

namespace korvane::shell {

// What receives the events on the main thread (the window).
class EventTarget {
 public:
  virtual ~EventTarget() = default;
  virtual void deliver_event(const std::string& event, const std::string& payload_json) = 0;
};

class GtkEventSink final : public EventSink {
 public:
  GtkEventSink();
  // Queues the event for the main thread and returns at once. An event that
  // finds no window attached there is dropped: no page is listening.
  Status emit(std::string_view event, std::string payload_json) override;

  // Main thread only.
  void attach(EventTarget* target);
  void detach(EventTarget* target);

 private:
  struct Shared {
    EventTarget* target = nullptr;  // read and written on the main thread only
  };
  // Queued deliveries hold it, so they stay safe after the sink is gone.
  std::shared_ptr<Shared> shared_;
};

}  // namespace korvane::shell
