// The five events the back end sends to the front end, their payloads and
// the sink they go through. Any thread may emit; a sink never blocks on the
// main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "app/indexer_status.h"
#include "core/result.h"
#include "core/saturating.h"

namespace korvane {

namespace events {
inline constexpr std::string_view kScanProgress = "korvane://scan-progress";
inline constexpr std::string_view kScanCompleted = "korvane://scan-completed";
inline constexpr std::string_view kWatcherStatusChanged = "korvane://watcher-status-changed";
inline constexpr std::string_view kExternalChangesDetected = "korvane://external-changes-detected";
inline constexpr std::string_view kBackgroundError = "korvane://background-error";
}  // namespace events

// Six counters; every addition saturates at 2^64 - 1.
struct ScanCounters {
  std::uint64_t discovered = 0;
  std::uint64_t processed = 0;
  std::uint64_t added = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t ignored = 0;
  std::uint64_t errors = 0;
  bool operator==(const ScanCounters&) const = default;
};

enum class ScanPhase : std::uint8_t { Discovering, Indexing, Finalizing, Cancelled, Completed };
std::string_view scan_phase_name(ScanPhase phase);

struct ScanIssue {
  ErrorCode code = ErrorCode::Io;
  std::optional<std::string> display_path;
  std::string message;
  bool operator==(const ScanIssue&) const = default;
};

struct ScanProgress {
  std::string scan_id;
  ScanPhase phase = ScanPhase::Discovering;
  ScanCounters counters;
  std::optional<std::string> current_display_name;
  bool can_cancel = true;
};

struct ScanSummary {
  std::string scan_id;
  ScanCounters counters;
  bool cancelled = false;
  std::vector<ScanIssue> issues;
};

enum class ChangeKind : std::uint8_t { Created, Updated, Renamed, Removed, Reconciled };
std::string_view change_kind_name(ChangeKind kind);

struct ExternalChangesEvent {
  ChangeKind kind = ChangeKind::Updated;
  std::vector<std::int64_t> affected_item_ids;
  std::int64_t occurred_at = 0;
};

struct BackgroundErrorEvent {
  std::string operation;
  AppError error;
  std::int64_t occurred_at = 0;
};

// Compact JSON, members in declaration order, null members present.
std::string indexer_status_to_json(const IndexerStatus& status);
std::string scan_progress_to_json(const ScanProgress& progress);
std::string scan_summary_to_json(const ScanSummary& summary);
std::string scan_completed_to_json(const ScanSummary& summary);  // {"summary": ...}
std::string watcher_status_to_json(const IndexerStatus& status);  // {"status": ...}
std::string external_changes_to_json(const ExternalChangesEvent& event);
std::string background_error_to_json(const BackgroundErrorEvent& event);

// Where events go: the window in the product, a recorder in tests, the
// harness's event stream. Implementations must be safe from any thread and
// must not wait for the main thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Fails only when the event cannot be delivered.
  virtual Status emit(std::string_view event, std::string payload_json) = 0;
};

// Sends a background failure with the current time; a failed send is dropped.
void emit_background_error(EventSink& sink, std::string_view operation, const AppError& error);

}  // namespace korvane
