// Reading what a scan reported through a recording sink: the summary of a
// finished scan, the phases of its progress events, in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/recording_sink.h"

namespace korvane::testing {

inline constexpr std::chrono::milliseconds kScanTimeout{20'000};

// Waits for the nth scan summary (1 = the first) and then for the watcher
// status that the scan's last step publishes after it, so that the worker is
// done with the library. Answers the summary object; fails the test (and
// answers null) on time-out.
nlohmann::json wait_for_scan_end(const RecordingEventSink& events, std::size_t nth = 1);

// The same without waiting for the watcher (a scan that never restarts it).
nlohmann::json wait_for_summary(const RecordingEventSink& events, std::size_t nth = 1);

// The phase of every progress event, in order.
std::vector<std::string> progress_phases(const RecordingEventSink& events);

// Every recorded payload of that event, parsed.
std::vector<nlohmann::json> payloads(const RecordingEventSink& events, std::string_view name);

}  // namespace korvane::testing
