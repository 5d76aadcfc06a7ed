/*
 * Carries events to the main thread as queued tasks. The target is looked up when a task runs, not
 * when `emit` is called.
 */
#include "shell/gtk_event_sink.h"

#include "shell/main_thread.h"

namespace korvane::shell {

GtkEventSink::GtkEventSink() : shared_(std::make_shared<Shared>()) {}

Status GtkEventSink::emit(std::string_view event, std::string payload_json) {
  post_to_main([shared = shared_, event = std::string(event), payload = std::move(payload_json)] {
    if (shared->target != nullptr) shared->target->deliver_event(event, payload);
  });
  return {};
}

void GtkEventSink::attach(EventTarget* target) { shared_->target = target; }

// Does nothing when another target has been attached since.
void GtkEventSink::detach(EventTarget* target) {
  if (shared_->target == target) shared_->target = nullptr;
}

}  // namespace korvane::shell
