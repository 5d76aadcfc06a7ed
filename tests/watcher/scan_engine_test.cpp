#include "watcher/scan_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/library_rows.h"
#include "support/scan_events.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "watcher/watch_roots.h"

namespace korvane::watcher {
namespace {

using nlohmann::json;
using testing::payloads;
using testing::progress_phases;
using testing::query_int;
using testing::wait_for_scan_end;
using testing::wait_for_summary;

// Forwards to the recorder after giving a test the chance to act on (or
// fail) each event.
class HookedSink final : public EventSink {
 public:
  explicit HookedSink(testing::RecordingEventSink& target) : target_(target) {}
  Status emit(std::string_view event, std::string payload) override {
    if (hook) hook(event);
    return target_.emit(event, std::move(payload));
  }
  std::function<void(std::string_view)> hook;

 private:
  testing::RecordingEventSink& target_;
};

class ScanEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No live watcher: its own reconciliations would race with the scans.
    app.library.exec("UPDATE settings SET watch_changes = 0");
  }

  WatchRoot add_root(const std::string& path, bool recursive = true) {
    auto root = ensure_watch_root(app.state(), path, recursive);
    EXPECT_TRUE(root.has_value());
    return root ? *root : WatchRoot{};
  }

  static ScanRoot scan_root(const WatchRoot& root, bool include_hidden = false) {
    ScanRoot out;
    out.path = root.path;
    out.recursive = root.recursive;
    out.include_hidden = include_hidden;
    out.watch_root_id = root.id;
    return out;
  }

  static ScanJob roots_job(std::vector<ScanRoot> roots) {
    ScanJob job;
    job.source = ScanSource::Roots;
    job.roots = std::move(roots);
    return job;
  }

  // Registers and launches a scan, then waits for its end.
  json scan(ScanJob job, commands::AppHandle* handle = nullptr) {
    commands::AppHandle& through = handle ? *handle : app.handle();
    auto registered = state::start_scan_job(app.state());
    EXPECT_TRUE(registered.has_value());
    if (!registered) return nullptr;
    if (on_registered) on_registered(*registered);
    auto launched = launch_scan(through, std::move(*registered), std::move(job));
    EXPECT_TRUE(launched.has_value());
    ++scans_;
    return wait_for_scan_end(app.events, scans_);
  }

  std::int64_t item_count() { return query_int(app.library, "SELECT COUNT(*) FROM items"); }
  std::int64_t root_of(const std::string& path) {
    return query_int(app.library, "SELECT COALESCE(watch_root_id, 0) FROM items WHERE path = '" + path + "'");
  }
  std::string status_of(const std::string& path) {
    std::string status;
    auto read = app.state().with_connection([&](db::LibraryDatabase& db) -> Status {
      auto statement = KV_TRY(db.connection.prepare("SELECT status FROM items WHERE path = ?1"));
      statement.bind(1, path);
      if (!KV_TRY(statement.step())) return {};
      status = KV_TRY(statement.text(0));
      return {};
    });
    EXPECT_TRUE(read.has_value());
    return status;
  }

  testing::TestApp app;
  testing::TempDir tree;
  std::function<void(ScanHandle&)> on_registered;
  std::size_t scans_ = 0;
};

// With nested enabled roots every entry of the inner root is met by both
// walks. Handed to the writer twice, it would make it refuse the whole batch,
// so that a full rescan wrote nothing at all.
TEST_F(ScanEngineTest, NestedRootsAreWrittenOnceEachOwnedByTheDeepestRoot) {
  tree.write("outer/a.txt", "a");
  tree.write("outer/inner/b.txt", "b");
  tree.write("outer/inner/deep/c.txt", "c");
  const WatchRoot outer = add_root(tree.join("outer"));
  const WatchRoot inner = add_root(tree.join("outer/inner"));

  struct Case {
    const char* name;
    std::vector<ScanRoot> roots;
  };
  const std::vector<Case> cases = {
      {"both roots", {scan_root(outer), scan_root(inner)}},
      {"again, unchanged", {scan_root(outer), scan_root(inner)}},
      {"the outer root alone", {scan_root(outer)}},
      {"inner first", {scan_root(inner), scan_root(outer)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json summary = scan(roots_job(c.roots));
    EXPECT_EQ(summary["errors"], 0) << summary.dump();
    EXPECT_TRUE(summary["issues"].empty()) << summary.dump();
    EXPECT_EQ(summary["added"].get<int>() + summary["duplicates"].get<int>(), 6);
    EXPECT_EQ(item_count(), 6);
    EXPECT_EQ(root_of(tree.join("outer")), outer.id);
    EXPECT_EQ(root_of(tree.join("outer/a.txt")), outer.id);
    for (const char* path : {"outer/inner", "outer/inner/b.txt", "outer/inner/deep", "outer/inner/deep/c.txt"}) {
      EXPECT_EQ(root_of(tree.join(path)), inner.id) << path;
      EXPECT_EQ(status_of(tree.join(path)), "available") << path;
    }
  }
  EXPECT_EQ(payloads(app.events, events::kExternalChangesDetected).size(), 0u);
}

// A failed batch write lists nothing as seen. Reconciling that as "every
// item of the root is gone" would mark the whole library missing.
TEST_F(ScanEngineTest, FailedBatchWriteOnlyMarksWhatIsGoneFromDisk) {
  tree.write("docs/a.txt", "a");
  const std::string doomed = tree.write("docs/b.txt", "b");
  tree.write("docs/sub/c.txt", "c");
  const WatchRoot root = add_root(tree.join("docs"));
  ASSERT_EQ(scan(roots_job({scan_root(root)}))["added"], 5);

  std::filesystem::remove(doomed);
  tree.write("docs/new.txt", "new");
  app.library.exec("CREATE TRIGGER refuse_new BEFORE INSERT ON items BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const json summary = scan(roots_job({scan_root(root)}));

  ASSERT_EQ(summary["issues"].size(), 1u) << summary.dump();
  EXPECT_EQ(summary["issues"][0]["displayPath"], nullptr);
  EXPECT_EQ(summary["errors"], 5);  // every candidate: docs, a.txt, new.txt, sub, sub/c.txt
  EXPECT_EQ(summary["added"], 0);
  for (const char* path : {"docs", "docs/a.txt", "docs/sub", "docs/sub/c.txt"}) {
    EXPECT_EQ(status_of(tree.join(path)), "available") << path;
  }
  EXPECT_EQ(status_of(doomed), "missing");
  const auto changes = payloads(app.events, events::kExternalChangesDetected);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["kind"], "reconciled");
  EXPECT_EQ(changes[0]["affectedItemIds"],
            json::array({query_int(app.library, "SELECT id FROM items WHERE path = '" + doomed + "'")}));
}

// The walker skips a hidden root itself when hidden entries are excluded;
// that must not read as "all its items vanished".
TEST_F(ScanEngineTest, HiddenRootSkippedByTheWalkKeepsItsItems) {
  tree.write(".cache/a.txt", "a");
  const WatchRoot root = add_root(tree.join(".cache"));
  ASSERT_EQ(scan(roots_job({scan_root(root, /*include_hidden=*/true)}))["added"], 2);

  const json summary = scan(roots_job({scan_root(root, /*include_hidden=*/false)}));
  EXPECT_EQ(summary["ignored"], 1);
  EXPECT_EQ(summary["processed"], 0);
  EXPECT_TRUE(summary["issues"].empty());
  EXPECT_EQ(status_of(tree.join(".cache")), "available");
  EXPECT_EQ(status_of(tree.join(".cache/a.txt")), "available");
  EXPECT_EQ(payloads(app.events, events::kExternalChangesDetected).size(), 0u);
}

TEST_F(ScanEngineTest, RootGoneFromItsVolumeMarksItsItemsMissing) {
  tree.write("gone/a.txt", "a");
  const WatchRoot root = add_root(tree.join("gone"));
  ASSERT_EQ(scan(roots_job({scan_root(root)}))["added"], 2);
  std::filesystem::remove_all(tree.join("gone"));

  const json summary = scan(roots_job({scan_root(root)}));
  ASSERT_EQ(summary["issues"].size(), 1u);
  EXPECT_EQ(summary["issues"][0]["code"], "itemMissing");
  EXPECT_EQ(status_of(tree.join("gone")), "missing");
  EXPECT_EQ(status_of(tree.join("gone/a.txt")), "missing");
  EXPECT_EQ(payloads(app.events, events::kExternalChangesDetected).at(0)["affectedItemIds"].size(), 2u);
}

TEST_F(ScanEngineTest, EventsComeInOrderWithGrowingCounters) {
  for (int i = 0; i < 300; ++i) tree.write("many/f" + std::to_string(1000 + i) + ".txt", "x");
  const WatchRoot root = add_root(tree.join("many"));
  const json summary = scan(roots_job({scan_root(root)}));

  // 301 entries: two batches of 256 and 45.
  EXPECT_EQ(progress_phases(app.events),
            (std::vector<std::string>{"discovering", "discovering", "discovering", "indexing", "finalizing",
                                      "completed"}));
  const auto progress = payloads(app.events, events::kScanProgress);
  EXPECT_EQ(progress[0]["discovered"], 0);
  EXPECT_EQ(progress[0]["currentDisplayName"], nullptr);
  EXPECT_EQ(progress[1]["discovered"], 256);
  EXPECT_EQ(progress[2]["discovered"], 301);
  EXPECT_EQ(progress[2]["currentDisplayName"], "f1299.txt");
  for (std::size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i]["scanId"], summary["scanId"]);
    EXPECT_EQ(progress[i]["canCancel"], i < 4) << i;
    if (i > 0) {
      EXPECT_GE(progress[i]["processed"], progress[i - 1]["processed"]);
    }
  }
  EXPECT_EQ(summary["added"], 301);
  EXPECT_EQ(progress.back()["added"], 301);

  // The summary follows the last progress event, the watcher's status follows the summary.
  std::vector<std::string> order;
  for (const auto& event : app.events.events()) order.push_back(event.name);
  const auto last_progress = std::find(order.rbegin(), order.rend(), std::string(events::kScanProgress));
  ASSERT_NE(last_progress, order.rend());
  const auto position = order.rend() - last_progress;
  ASSERT_GE(order.size(), static_cast<std::size_t>(position) + 2);
  EXPECT_EQ(order[position], events::kScanCompleted);
  EXPECT_EQ(order[position + 1], events::kWatcherStatusChanged);

  auto status = app.state().indexer_status_snapshot();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->active_scan_id.has_value());
  EXPECT_TRUE(status->last_reconciled_at.has_value());
}

TEST_F(ScanEngineTest, EmptyFolderStillSendsItsFirstProgressAndOneSummary) {
  const WatchRoot root = add_root(tree.make_dir("empty"));
  const json summary = scan(roots_job({scan_root(root)}));
  const auto phases = progress_phases(app.events);
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "discovering");
  EXPECT_EQ(phases.back(), "completed");
  EXPECT_EQ(summary["added"], 1);  // the root's own folder item
  EXPECT_EQ(app.events.named(events::kScanCompleted).size(), 1u);
}

TEST_F(ScanEngineTest, CancelledScanWritesNothingAndEndsCancelled) {
  for (int i = 0; i < 600; ++i) tree.write("big/f" + std::to_string(i) + ".txt", "x");
  const WatchRoot root = add_root(tree.join("big"));

  // Cancel as soon as the walk reports its first batch.
  CancelFlagPtr flag;
  on_registered = [&flag](ScanHandle& handle) { flag = handle.cancel_flag; };
  HookedSink sink(app.events);
  std::atomic<int> progress_events{0};
  sink.hook = [&](std::string_view name) {
    if (name == events::kScanProgress && ++progress_events == 2) flag->set();
  };
  commands::AppHandle handle{app.state(), app.watcher, sink, app.runtime, app.launcher};
  const json summary = scan(roots_job({scan_root(root)}), &handle);

  EXPECT_TRUE(summary["cancelled"].get<bool>());
  EXPECT_LT(summary["discovered"].get<int>(), 601);
  EXPECT_EQ(item_count(), 0);
  EXPECT_EQ(progress_phases(app.events),
            (std::vector<std::string>{"discovering", "discovering", "finalizing", "cancelled"}));
  EXPECT_FALSE(app.state().is_scan_active().value());
}

TEST_F(ScanEngineTest, WatcherThatCannotRestartAfterTheScanIsABackgroundError) {
  const WatchRoot root = add_root(tree.make_dir("root"));
  app.watcher.running.mark_poisoned();
  auto registered = state::start_scan_job(app.state());
  ASSERT_TRUE(registered.has_value());
  ASSERT_TRUE(launch_scan(app.handle(), std::move(*registered), roots_job({scan_root(root)})).has_value());

  ASSERT_TRUE(app.events.wait_for(events::kBackgroundError, 1, testing::kScanTimeout));
  const auto names = app.events.events();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2].name, events::kScanCompleted);
  EXPECT_EQ(payloads(app.events, events::kBackgroundError)[0]["operation"], "watcher-after-scan");
  EXPECT_EQ(wait_for_summary(app.events)["added"], 1);
}

TEST_F(ScanEngineTest, FirstProgressEventThatCannotBeSentFailsTheScan) {
  const WatchRoot root = add_root(tree.make_dir("root"));
  auto registered = state::start_scan_job(app.state());
  ASSERT_TRUE(registered.has_value());
  app.events.fail_next_emits(true);
  auto launched = launch_scan(app.handle(), *registered, roots_job({scan_root(root)}));
  app.events.fail_next_emits(false);

  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error().code, ErrorCode::Io);
  EXPECT_FALSE(app.state().is_scan_active().value());
  const IndexerStatus status = app.state().indexer_status_snapshot().value();
  EXPECT_EQ(status.state, IndexerState::Error);
  EXPECT_EQ(status.message, std::string(korvane::messages::kScanFailedStatus));
  EXPECT_TRUE(app.events.events().empty());
  EXPECT_EQ(item_count(), 0);  // no worker ran
}

TEST_F(ScanEngineTest, WorkerFaultIsReportedOnceAndFreesTheRegistry) {
  tree.write("root/a.txt", "a");
  const WatchRoot root = add_root(tree.join("root"));
  HookedSink sink(app.events);
  std::atomic<int> progress_events{0};
  sink.hook = [&](std::string_view name) {
    if (name == events::kScanProgress && ++progress_events == 2) throw std::runtime_error("sink broke");
  };
  commands::AppHandle handle{app.state(), app.watcher, sink, app.runtime, app.launcher};
  auto registered = state::start_scan_job(app.state());
  ASSERT_TRUE(registered.has_value());
  ASSERT_TRUE(launch_scan(handle, std::move(*registered), roots_job({scan_root(root)})).has_value());

  const json summary = wait_for_summary(app.events);
  EXPECT_EQ(summary["errors"], 1);
  EXPECT_EQ(summary["issues"],
            json::parse(R"([{"code":"unknown","displayPath":null,"message":")" +
                        std::string(kScanWorkerFaultMessage) + "\"}]"));
  const auto errors = payloads(app.events, events::kBackgroundError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["operation"], "scan");
  EXPECT_EQ(progress_phases(app.events), std::vector<std::string>{"discovering"});
  EXPECT_TRUE(app.events.named(events::kWatcherStatusChanged).empty());
  EXPECT_EQ(app.state().indexer_status_snapshot()->state, IndexerState::Error);
  EXPECT_TRUE(state::start_scan_job(app.state()).has_value());
}

}  // namespace
}  // namespace korvane::watcher
