/*
 * Turns the JSON a sink recorded into scan results. Waiting goes by position in the sink's
 * history, so `nth` counts from its start or its last clear().
 */
#include "support/scan_events.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/events.h"

namespace korvane::testing {

nlohmann::json wait_for_summary(const RecordingEventSink& events, std::size_t nth) {
  if (!events.wait_for(events::kScanCompleted, nth, kScanTimeout)) {
    ADD_FAILURE() << "no scan summary number " << nth;
    return nullptr;
  }
  // `nth` must be at least 1: the first summary sits at index 0, and the wait above has shown that
  // `nth` of them exist.
  return payloads(events, events::kScanCompleted).at(nth - 1).at("summary");
}

nlohmann::json wait_for_scan_end(const RecordingEventSink& events, std::size_t nth) {
  nlohmann::json summary = wait_for_summary(events, nth);
  if (summary.is_null()) return summary;
  // The second wait has a time-out of its own, so the call can last twice kScanTimeout.
  const auto deadline = std::chrono::steady_clock::now() + kScanTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::size_t completed = 0;
    for (const RecordedEvent& event : events.events()) {
      if (event.name == events::kScanCompleted) ++completed;
      // With nth = 2, the order completed, status, completed, status matches at the fourth event,
      // not the second.
      if (completed >= nth && event.name == events::kWatcherStatusChanged) return summary;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "no watcher status after scan summary number " << nth;
  return summary;
}

std::vector<std::string> progress_phases(const RecordingEventSink& events) {
  std::vector<std::string> phases;
  for (const nlohmann::json& progress : payloads(events, events::kScanProgress)) {
    phases.push_back(progress.at("phase").get<std::string>());
  }
  return phases;
}

std::vector<nlohmann::json> payloads(const RecordingEventSink& events, std::string_view name) {
  std::vector<nlohmann::json> out;
  for (const RecordedEvent& event : events.named(name)) out.push_back(nlohmann::json::parse(event.payload));
  return out;
}

}  // namespace korvane::testing
