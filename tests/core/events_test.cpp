/*
 * Pins the JSON text of the scan, watcher, change and background-error events, checks how errors
 * reach a recording sink, and exercises the thread pool that runs blocking tasks. The payload
 * tests compare strings; the pool tests judge by the values and exceptions that come back through
 * futures.
 */
#include "app/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/runtime.h"
#include "support/recording_sink.h"

namespace korvane {
namespace {

TEST(EventPayloads, GoldenJson) {
  // The empty braces leave all six counters at 0, and an absent display name is written as null
  // rather than left out.
  ScanProgress progress{"id-1", ScanPhase::Discovering, {}, std::nullopt, true};
  EXPECT_EQ(scan_progress_to_json(progress),
            "{\"scanId\":\"id-1\",\"phase\":\"discovering\",\"discovered\":0,\"processed\":0,\"added\":0,"
            "\"duplicates\":0,\"ignored\":0,\"errors\":0,\"currentDisplayName\":null,\"canCancel\":true}");

  // The counters are given in the order discovered, processed, added, duplicates, ignored, errors,
  // so 2 is the added count and the final 1 the errors.
  ScanSummary summary{"id-1", {3, 3, 2, 1, 0, 1}, false,
                      {ScanIssue{ErrorCode::PermissionDenied, std::string("/x"), "refusé"}}};
  EXPECT_EQ(scan_completed_to_json(summary),
            "{\"summary\":{\"scanId\":\"id-1\",\"discovered\":3,\"processed\":3,\"added\":2,\"duplicates\":1,"
            "\"ignored\":0,\"errors\":1,\"cancelled\":false,\"issues\":[{\"code\":\"permissionDenied\","
            "\"displayPath\":\"/x\",\"message\":\"refusé\"}]}}");

  IndexerStatus status;
  status.state = IndexerState::Watching;
  status.last_reconciled_at = 12;
  EXPECT_EQ(watcher_status_to_json(status),
            "{\"status\":{\"state\":\"watching\",\"activeScanId\":null,\"pendingChanges\":0,"
            "\"lastReconciledAt\":12,\"message\":null}}");

  EXPECT_EQ(external_changes_to_json({ChangeKind::Renamed, {1, 5}, 99}),
            "{\"kind\":\"renamed\",\"affectedItemIds\":[1,5],\"occurredAt\":99}");

  EXPECT_EQ(background_error_to_json({"watcher-event", io_error(), 0}),
            "{\"operation\":\"watcher-event\",\"error\":{\"code\":\"io\",\"message\":\"L’opération locale "
            "n’a pas pu être effectuée.\",\"recoverable\":true,\"internalCause\":null,\"context\":null},"
            "\"occurredAt\":0}");
}

TEST(EventPayloads, IllFormedNamesAreReplacedNotRefused) {
  // The byte FF can never occur in UTF-8 and becomes U+FFFD, while the quote and the newline are
  // escaped. The literal is split after it because b is a hexadecimal digit and would be read as
  // part of the escape.
  ScanProgress progress{"id", ScanPhase::Indexing, {}, std::string("a\xff" "b\"\n"), false};
  const std::string json = scan_progress_to_json(progress);
  EXPECT_NE(json.find("\"currentDisplayName\":\"a\xEF\xBF\xBD" "b\\\"\\n\""), std::string::npos) << json;
}

TEST(EventPayloads, BackgroundErrorsCarryTheOperation) {
  testing::RecordingEventSink sink;
  emit_background_error(sink, "watch-root", validation_error("x"));
  auto events = sink.named(events::kBackgroundError);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].payload.find("\"operation\":\"watch-root\""), std::string::npos);
  // From here the sink fails on emit, and the call below must still return normally, since an
  // exception would fail the test.
  sink.fail_next_emits(true);
  emit_background_error(sink, "scan", io_error());  // swallowed
}

TEST(TaskRuntime, TasksWaitingForOtherTasksNeverStarveThePool) {
  ThreadPoolRuntime runtime(64);
  // Each outer task blocks until its inner task (queued after it) has run.
  constexpr int kOuter = 16;
  std::vector<std::future<int>> outers;
  for (int i = 0; i < kOuter; ++i) {
    // The index is captured by value because the loop has moved on by the time a task runs. Up to
    // 16 outer tasks can hold a thread while they wait, so the pool needs further threads for the
    // inner ones or the gets below never return.
    outers.push_back(runtime.run_blocking([&runtime, i] {
      auto inner = runtime.run_blocking([i] { return i * 2; });
      return inner.get();
    }));
  }
  for (int i = 0; i < kOuter; ++i) EXPECT_EQ(outers[i].get(), i * 2);
}

TEST(TaskRuntime, ExceptionsReachTheFuture) {
  ThreadPoolRuntime runtime;
  // The explicit return type makes this a future of int; a lambda that only throws would otherwise
  // be deduced as void.
  auto failing = runtime.run_blocking([]() -> int { throw std::runtime_error("x"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
  // A task that threw must not take the pool down with it: later work still runs.
  EXPECT_EQ(runtime.run_blocking([] { return 7; }).get(), 7);
}

}  // namespace
}  // namespace korvane
