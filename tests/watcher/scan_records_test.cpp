/*
 * Checks the steps that turn walk results into scan records: batches of entries become candidates
 * or issues, progress becomes an event and a status message, and walk errors become issue codes.
 * The batch and progress cases work on a ScanProgressState built by hand, whose counters and lists
 * index_batch adds to and whose id and counters emit_scan_progress reports. Entries are made in
 * memory with their identity already filled in, so the paths need not exist.
 */
#include "watcher/scan_records.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace korvane::watcher {
namespace {

// Name, size and time are the same for every entry, so the path alone decides whether index_batch
// accepts or refuses it.
WalkEntry entry_at(std::string path) {
  WalkEntry e;
  e.path = std::move(path);
  e.name = "n";
  e.size = 1;
  e.modified = 0;
  // No disk access for the identity in these cases.
  e.prefetched_identity = platform::IdentityFailure{false, 0};
  return e;
}

TEST(IndexBatch, RefusedPathsBecomeIssuesAndCountAsProcessedErrors) {
  ScanProgressState state;
  std::vector<WalkEntry> batch = {entry_at("/data/a.txt"), entry_at("data/b.txt"), entry_at("/data/\xff")};
  // A valid path after the two refused ones shows that a refusal does not end the batch.
  batch.push_back(entry_at("/data/c.txt"));
  index_batch(state, std::move(batch), 9);

  EXPECT_EQ(state.counters.discovered, 4u);
  // Only the two refusals count as processed here; the two accepted entries wait as candidates,
  // counted as discovered but not yet processed.
  EXPECT_EQ(state.counters.processed, 2u);
  EXPECT_EQ(state.counters.errors, 2u);
  ASSERT_EQ(state.candidates.size(), 2u);
  EXPECT_EQ(state.candidates[0].entry.path, "/data/a.txt");
  EXPECT_EQ(state.candidates[1].entry.path, "/data/c.txt");
  EXPECT_EQ(state.candidates[1].watch_root_id, 9);
  ASSERT_EQ(state.issues.size(), 2u);
  EXPECT_EQ(state.issues[0], (ScanIssue{ErrorCode::ValidationFailed, "data/b.txt", std::string(kPosixNotAbsoluteText)}));
  // The issue keeps the raw byte of the path, although it is not valid UTF-8.
  EXPECT_EQ(state.issues[1].display_path, "/data/\xff");
  EXPECT_EQ(state.issues[1].message, kPathNotUtf8Text);

  // An empty batch changes nothing.
  const ScanCounters before = state.counters;
  index_batch(state, {}, 9);
  EXPECT_EQ(state.counters, before);
}

TEST(IndexBatch, CountersHoldAtTheirMaximum) {
  ScanProgressState state;
  state.counters.discovered = UINT64_MAX - 1;
  state.counters.processed = UINT64_MAX;
  state.counters.errors = UINT64_MAX;
  // Three entries on top of UINT64_MAX - 1 would wrap discovered round to 1; it must stop at the
  // maximum instead. The two relative paths push processed and errors past their limit in the same
  // way, and "/z" is still kept as a candidate.
  index_batch(state, {entry_at("x"), entry_at("y"), entry_at("/z")}, std::nullopt);
  EXPECT_EQ(state.counters.discovered, UINT64_MAX);
  EXPECT_EQ(state.counters.processed, UINT64_MAX);
  EXPECT_EQ(state.counters.errors, UINT64_MAX);
  EXPECT_EQ(state.candidates.size(), 1u);

  WalkCounters counters;
  counters.paths_visited = UINT64_MAX;
  saturating_add(counters.paths_visited, 1);
  EXPECT_EQ(counters.paths_visited, UINT64_MAX);
}

TEST(ScanProgress, EventCarriesTheCountersAndTheStatusTheProcessedCount) {
  state::AppState app;
  // The status message follows the scan begun here, so its id must equal state.scan_id below.
  auto flag = app.begin_scan("scan-7");
  ASSERT_TRUE(flag.has_value());
  testing::RecordingEventSink sink;
  ScanProgressState state;
  state.scan_id = "scan-7";
  state.counters.discovered = 5;
  state.counters.processed = 3;

  emit_scan_progress(state, app, sink, ScanPhase::Finalizing, std::nullopt, false);
  const auto events = sink.named(events::kScanProgress);
  ASSERT_EQ(events.size(), 1u);
  const auto payload = nlohmann::json::parse(events[0].payload);
  EXPECT_EQ(payload["scanId"], "scan-7");
  EXPECT_EQ(payload["phase"], "finalizing");
  EXPECT_EQ(payload["discovered"], 5);
  EXPECT_EQ(payload["processed"], 3);
  EXPECT_TRUE(payload["currentDisplayName"].is_null());
  EXPECT_EQ(payload["canCancel"], false);
  // The message takes the processed count, 3, and not the 5 discovered.
  EXPECT_EQ(app.indexer_status_snapshot()->message, "3 élément(s) traité(s).");

  // Another scan's progress leaves the status alone; a failed send is ignored.
  state.scan_id = "other";
  sink.fail_next_emits(true);
  emit_scan_progress(state, app, sink, ScanPhase::Discovering, "x", true);
  EXPECT_EQ(app.indexer_status_snapshot()->message, "3 élément(s) traité(s).");
}

TEST(WalkIssues, KindsMapToTheScanIssueCodes) {
  const std::vector<std::pair<int, ErrorCode>> cases = {
      {EACCES, ErrorCode::PermissionDenied}, {EPERM, ErrorCode::PermissionDenied},
      {ENOENT, ErrorCode::ItemMissing},      {ENOTDIR, ErrorCode::ItemMissing},
      {EINVAL, ErrorCode::ValidationFailed}, {EILSEQ, ErrorCode::ValidationFailed},
      {EIO, ErrorCode::Io},                  {ELOOP, ErrorCode::Io},
  };
  for (const auto& [code, expected] : cases) {
    const platform::SystemError error{code};
    // Each errno passes through two mappings, first to a walk issue kind and then to a scan code,
    // so EACCES and EPERM both end as PermissionDenied. The errno is printed on a mismatch to tell
    // the rows apart.
    EXPECT_EQ(walk_issue_error_code(walk_issue_kind(error.kind())), expected) << code;
  }
  const WalkIssue issue{"/p", "m", true, EIO, WalkStage::Listing, WalkIssueKind::Other};
  // The code comes out as Io for kind Other; path and message are carried over, while the errno
  // and the stage have no place in the scan issue.
  EXPECT_EQ(scan_issue_from_walk_issue(issue), (ScanIssue{ErrorCode::Io, "/p", "m"}));
  EXPECT_EQ(platform::SystemError{EACCES}.text(), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace korvane::watcher
