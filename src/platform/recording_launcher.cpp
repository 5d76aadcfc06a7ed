/*
 * Keeps requests in memory in arrival order and hands them out as a copy or as a JSON array, with
 * one mutex guarding both the list and the failure switch.
 */
#include "platform/recording_launcher.h"

#include "core/json_writer.h"

namespace korvane::platform {

Status RecordingLauncher::record(const char* op, const std::string& target) {
  std::lock_guard lock(mutex_);
  // A call refused here is not recorded.
  if (fail_) return io_error();
  calls_.push_back({op, target});
  return {};
}

std::vector<RecordingLauncher::Call> RecordingLauncher::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::string RecordingLauncher::calls_json() const {
  std::lock_guard lock(mutex_);
  JsonWriter w;
  w.begin_array();
  for (const auto& call : calls_) w.begin_object().field("op", call.op).field("target", call.target).end_object();
  w.end_array();
  return w.take();
}

void RecordingLauncher::fail_calls(bool fail) {
  std::lock_guard lock(mutex_);
  fail_ = fail;
}

}  // namespace korvane::platform
