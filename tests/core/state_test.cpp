/*
 * Runs one AppState through a chain of scans and checks that the scan registry, the indexer status
 * and the cancel flag move together. The long test depends on its order: a scan starts, a rival is
 * refused, watcher writes arrive, a cancel is requested and the scan ends before another may
 * begin. Shorter tests cover starting on an AppState with no library and refusing text that holds
 * a NUL byte.
 */
#include "app/state.h"

#include <gtest/gtest.h>

#include <limits>

#include "db/library_database.h"
#include "support/library.h"

namespace korvane::state {
namespace {

TEST(ScanRegistry, OneScanAtATimeAndTheStatusFollows) {
  testing::TempLibrary library;
  AppState& state = library.state();
  auto first = start_scan_job(state);
  ASSERT_TRUE(first);
  const std::string& id = first->scan_id;
  // 32 hex digits and four hyphens make 36 characters; the digit at 14 opens the third group,
  // where a UUID keeps its version.
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) EXPECT_EQ(id[i], '-');
    else EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
  }
  EXPECT_EQ(id[14], '4');

  auto second = start_scan_job(state);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, ErrorCode::ScanInProgress);
  EXPECT_EQ(std::get<std::string>(*second.error().detail("scanId")), id);

  auto status = *state.indexer_status_snapshot();
  EXPECT_EQ(status.state, IndexerState::Scanning);
  EXPECT_EQ(status.active_scan_id, id);
  EXPECT_EQ(status.message, "Analyse de la bibliothèque en cours.");

  // Watcher writes during a scan only add pending changes, saturating.
  auto during = *state.set_watcher_status(IndexerState::Watching, 5, std::string("x"));
  EXPECT_EQ(during.state, IndexerState::Scanning);
  EXPECT_EQ(during.pending_changes, 5u);
  // 5 is already pending, so adding the maximum would wrap round to 4; the count has to stay at
  // the maximum.
  during = *state.set_watcher_status(IndexerState::Watching, std::numeric_limits<std::uint64_t>::max(), {});
  EXPECT_EQ(during.pending_changes, std::numeric_limits<std::uint64_t>::max());
  // Reconciling clears the pending count and records the time, but it does not end the scan.
  auto reconciled = *state.mark_reconciled(77);
  EXPECT_EQ(reconciled.state, IndexerState::Scanning);
  EXPECT_EQ(reconciled.pending_changes, 0u);
  EXPECT_EQ(reconciled.last_reconciled_at, 77);

  // The request reaches the job through the flag it was given at the start; an id other than the
  // active scan's answers false, not an error.
  EXPECT_TRUE(*state.request_scan_cancel(id));
  EXPECT_TRUE(first->cancel_flag->is_set());
  EXPECT_FALSE(*state.request_scan_cancel("other"));

  ASSERT_TRUE(state.finish_scan(id, ScanEnd::Failed, 0));
  status = *state.indexer_status_snapshot();
  EXPECT_EQ(status.state, IndexerState::Error);
  EXPECT_EQ(status.message, "Le scan s’est terminé avec une erreur interne.");
  EXPECT_FALSE(status.active_scan_id);
  // The 0 passed with the failure is not stored, so the last good time remains.
  EXPECT_EQ(status.last_reconciled_at, 77);
  EXPECT_FALSE(*state.is_scan_active());

  auto third = start_scan_job(state);
  ASSERT_TRUE(third);
  // A late message from a finished scan is accepted without error but must not replace the text of
  // the scan now running.
  ASSERT_TRUE(state.set_scan_message(id, "stale"));
  EXPECT_EQ(state.indexer_status_snapshot()->message, "Analyse de la bibliothèque en cours.");
  ASSERT_TRUE(state.finish_scan(third->scan_id, ScanEnd::Reconciled, 99));
  status = *state.indexer_status_snapshot();
  EXPECT_EQ(status.state, IndexerState::Idle);
  EXPECT_EQ(status.last_reconciled_at, 99);
  EXPECT_FALSE(status.message);

  auto idle = *state.mark_reconciled(100);
  EXPECT_EQ(idle.state, IndexerState::Watching);
}

TEST(ScanRegistry, StartNeedsAnUnlockedLibrary) {
  AppState state;
  EXPECT_EQ(start_scan_job(state).error().code, ErrorCode::AppNotInitialized);
  EXPECT_FALSE(*state.is_scan_active());
}

TEST(ScanRegistry, NulBytesAreRefusedWithTheirField) {
  EXPECT_TRUE(ensure_no_nul("", "scanId"));
  auto refused = ensure_no_nul(std::string_view("a\0b", 3), "scanId");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::ValidationFailed);
  EXPECT_EQ(refused.error().message, "La valeur fournie est invalide.");
  EXPECT_EQ(std::get<std::string>(*refused.error().detail("field")), "scanId");
}

}  // namespace
}  // namespace korvane::state
