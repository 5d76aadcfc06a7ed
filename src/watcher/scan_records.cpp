/*
 * Turns what the walker meets into the scan's records: system errors become issue kinds and then
 * error codes, and walked entries become candidates or issues in one shared ScanProgressState. The
 * walker calls index_batch before emit_scan_progress, so each progress event already carries the
 * counters of the batch just taken in.
 */
#include "watcher/scan_records.h"

namespace korvane::watcher {

WalkIssueKind walk_issue_kind(platform::SystemErrorKind kind) {
  switch (kind) {
    case platform::SystemErrorKind::PermissionDenied: return WalkIssueKind::PermissionDenied;
    case platform::SystemErrorKind::NotFound: return WalkIssueKind::NotFound;
    case platform::SystemErrorKind::InvalidInput: return WalkIssueKind::InvalidInput;
    case platform::SystemErrorKind::Other: return WalkIssueKind::Other;
  }
  return WalkIssueKind::Other;
}

ErrorCode walk_issue_error_code(WalkIssueKind kind) {
  switch (kind) {
    case WalkIssueKind::PermissionDenied: return ErrorCode::PermissionDenied;
    case WalkIssueKind::NotFound: return ErrorCode::ItemMissing;
    case WalkIssueKind::InvalidInput: return ErrorCode::ValidationFailed;
    case WalkIssueKind::Other: return ErrorCode::Io;
  }
  return ErrorCode::Io;
}

// Drops the stage and the numeric system code, so a system error's number survives only in the
// message text.
ScanIssue scan_issue_from_walk_issue(const WalkIssue& issue) {
  return ScanIssue{walk_issue_error_code(issue.kind), issue.path, issue.message};
}

void index_batch(ScanProgressState& state, std::vector<WalkEntry> batch, std::optional<std::int64_t> watch_root_id,
                 platform::FileSystem& fs) {
  if (batch.empty()) return;
  // The whole batch counts before any entry is tried, refused ones included: 256 entries with 2
  // refused give discovered +256, 254 candidates, 2 issues, and processed and errors +2 each.
  saturating_add(state.counters.discovered, batch.size());
  for (WalkEntry& entry : batch) {
    auto candidate = detail::build_candidate_from(entry, watch_root_id, fs);
    if (!candidate) {
      // The path can be moved out because the entry is not read again after a refusal.
      state.issues.push_back(ScanIssue{candidate.error().code, std::move(entry.path), candidate.error().message});
      // Counted here because the engine only counts what reaches the writer.
      saturating_add(state.counters.processed, 1);
      saturating_add(state.counters.errors, 1);
      continue;
    }
    state.candidates.push_back(*candidate);
  }
}

void emit_scan_progress(const ScanProgressState& state, state::AppState& app, EventSink& events, ScanPhase phase,
                        std::optional<std::string> display_name, bool can_cancel) {
  ScanProgress progress{state.scan_id, phase, state.counters, std::move(display_name), can_cancel};
  (void)events.emit(events::kScanProgress, scan_progress_to_json(progress));
  (void)app.set_scan_message(state.scan_id, std::to_string(state.counters.processed) + " élément(s) traité(s).");
}

}  // namespace korvane::watcher
