#include "watcher/scan_engine.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/scan_batch.h"
#include "db/write_failure_messages.h"
#include "files/actions.h"
#include "platform/mounts.h"
#include "support/faulty_file_system.h"
#include "support/library_rows.h"
#include "support/scan_events.h"
#include "support/temp_dir.h"
#include "support/tmpfs_mount.h"
#include "support/test_app.h"
#include "watcher/reconcile.h"
#include "watcher/walker.h"
#include "watcher/watch_roots.h"
#include "watcher/watcher_service.h"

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
    if (hook_with_payload) hook_with_payload(event, json::parse(payload));
    return target_.emit(event, std::move(payload));
  }
  std::function<void(std::string_view)> hook;
  std::function<void(std::string_view, const json&)> hook_with_payload;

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
  json scan(ScanJob job, app::AppHandle* handle = nullptr) {
    app::AppHandle& through = handle ? *handle : app.handle();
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
  std::int64_t id_of(const std::string& path) {
    return query_int(app.library, "SELECT COALESCE(MAX(id), 0) FROM items WHERE path = '" + path + "'");
  }
  std::int64_t root_of(const std::string& path) {
    return query_int(app.library, "SELECT COALESCE(watch_root_id, 0) FROM items WHERE path = '" + path + "'");
  }
  std::string status_of(const std::string& path) {
    std::string status;
    auto read = app.state().library.with_connection([&](db::LibraryDatabase& db) -> Status {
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

// A file's modification time changed with its size kept, as a `touch` or
// a save of equal length does: a rescan writes what the row must hold, the
// file's modification time in whole seconds, floored. The reference is the
// file's own stat, not anything the writer computed.
TEST_F(ScanEngineTest, ATimeOnlyChangeReachesTheRowAtTheNextRescan) {
  struct Case {
    const char* label;
    std::int64_t seconds;
    long nanoseconds;
  };
  const Case cases[] = {
      {"later", 1'800'000'123, 0},
      {"earlier", 1'500'000'000, 999'000'000},
      {"within the same second", 1'500'000'000, 1'000},
      {"before 1970", -86'401, 500'000'000},
  };
  // Rescanned by its root's walk, and added again on its own.
  const std::string path = tree.write("docs/notes.txt", "twelve bytes");
  const std::string alone = tree.write("elsewhere/alone.txt", "twelve bytes");
  const WatchRoot root = add_root(tree.join("docs"));
  ScanJob files;
  files.source = ScanSource::Files;
  files.paths = {alone};
  (void)scan(roots_job({scan_root(root)}));
  (void)scan(files);
  for (const Case& c : cases) {
    for (const std::string& file : {path, alone}) {
      SCOPED_TRACE(c.label);
      SCOPED_TRACE(file);
      const std::int64_t id = id_of(file);
      ASSERT_GT(id, 0);
      const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(c.seconds), c.nanoseconds}};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
      struct stat info {};
      ASSERT_EQ(::stat(file.c_str(), &info), 0);
      ASSERT_EQ(info.st_size, 12);

      (void)scan(file == path ? roots_job({scan_root(root)}) : files);
      EXPECT_EQ(id_of(file), id) << "the same item";
      EXPECT_EQ(query_int(app.library, "SELECT modified_at FROM items WHERE id = " + std::to_string(id)),
                static_cast<std::int64_t>(info.st_mtim.tv_sec));
      EXPECT_EQ(query_int(app.library, "SELECT size_bytes FROM items WHERE id = " + std::to_string(id)), 12);
    }
  }
}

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

// A non-recursive root inside a recursive one owns only its direct children,
// whichever walk meets them; a relink and the watcher name the same owners.
TEST_F(ScanEngineTest, ANonRecursiveInnerRootOwnsOnlyItsDirectChildren) {
  tree.write("outer/inner/b.txt", "b");
  tree.write("outer/inner/deep/c.txt", "c");
  const WatchRoot outer = add_root(tree.join("outer"));
  const WatchRoot inner = add_root(tree.join("outer/inner"), /*recursive=*/false);
  const std::vector<std::pair<const char*, std::int64_t>> owners = {
      {"outer/inner", outer.id},
      {"outer/inner/b.txt", inner.id},
      {"outer/inner/deep", inner.id},
      {"outer/inner/deep/c.txt", outer.id},
  };
  for (const auto& roots : {std::vector<ScanRoot>{scan_root(outer), scan_root(inner)},
                            std::vector<ScanRoot>{scan_root(inner), scan_root(outer)}, {scan_root(inner)}}) {
    const json summary = scan(roots_job(roots));
    EXPECT_EQ(summary["errors"], 0) << summary.dump();
    for (const auto& [path, owner] : owners) EXPECT_EQ(root_of(tree.join(path)), owner) << path;
  }
  const std::vector<WatchRoot> stored = *list_watch_roots(app.state());
  for (const auto& [path, owner] : owners) {
    SCOPED_TRACE(path);
    const std::string full = tree.join(path);
    const WatchRoot* watched = find_root_for_path(stored, full);
    ASSERT_NE(watched, nullptr);
    EXPECT_EQ(watched->id, owner);
    auto relinked = files::find_owning_root(app.library.database(), *normalize_db_path(full),
                                            native_path_rules().parent(full));
    ASSERT_TRUE(relinked);
    EXPECT_EQ(relinked->value_or(0), owner);
  }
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
  // The five entries were read: the one error is the write.
  EXPECT_EQ(summary["errors"], 1);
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

// A rescan whose one write is refused, for lack of room or for the write
// lock held elsewhere past the busy timeout: its entries were read, so the
// one error is the write, said once with its cause (the reconciliation that
// follows meets the same cause), and the library stays as it was.
TEST(ScanWriteFaults, RescanThatCannotWriteCountsTheWriteOnceNotEachEntry) {
  struct DiskApp {
    explicit DiskApp(std::string db_path) : library(std::move(db_path)) {}
    ~DiskApp() { (void)hold.stop(); }
    testing::TempLibrary library;
    WatcherService watcher;
    WatcherHold hold{watcher};
    testing::RecordingEventSink events;
    platform::RecordingLauncher launcher;
    ThreadPoolRuntime runtime;
    app::AppHandle handle{library.state(), watcher, events, runtime, launcher};
  };
  // Refuses the library's writes until the returned step undoes it.
  using Block = std::function<std::function<void()>(DiskApp& app, const std::string& disk)>;
  struct Case {
    const char* name;
    bool small_volume;  // the library on a small tmpfs of its own
    Block block;
    const char* code;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"write lock held elsewhere", false,
       [](DiskApp& app, const std::string&) -> std::function<void()> {
         auto other = std::make_shared<db::Connection>(
             *db::Connection::open(app.library.db_path(), SQLITE_OPEN_READWRITE));
         EXPECT_TRUE(other->exec("BEGIN IMMEDIATE"));
         return [other] { EXPECT_TRUE(other->exec("ROLLBACK")); };
       },
       "databaseBusy", korvane::messages::kDatabaseBusy},
      {"disk full", true,
       [](DiskApp& app, const std::string& disk) -> std::function<void()> {
         app.library.exec("PRAGMA wal_checkpoint(TRUNCATE)");
         const std::string filler = testing::fill_volume(disk);
         return [filler] { EXPECT_EQ(std::remove(filler.c_str()), 0); };
       },
       "databaseUnavailable", db::kDatabaseDiskFullMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tree;
    const std::string disk = tree.make_dir("disk");
    std::optional<testing::TmpfsMount> volume;
    if (c.small_volume) {
      volume.emplace(disk, 8 << 20);
      // Last in the table: the other cases have run.
      if (!volume->mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    auto app = std::make_unique<DiskApp>(disk + "/korvane.sqlite3");
    app->library.exec("UPDATE settings SET watch_changes = 0");
    const std::string root = tree.make_dir("root");
    auto added = ensure_watch_root(app->library.state(), root, true);
    ASSERT_TRUE(added);
    ScanRoot scan_root;
    scan_root.path = root;
    scan_root.watch_root_id = added->id;
    auto rescan = [&](std::size_t nth) {
      auto handle = state::start_scan_job(app->library.state());
      EXPECT_TRUE(handle);
      if (!handle) return json();
      ScanJob job;
      job.source = ScanSource::Roots;
      job.roots = {scan_root};
      EXPECT_TRUE(launch_scan(app->handle, std::move(*handle), std::move(job)));
      return wait_for_scan_end(app->events, nth);
    };
    for (int i = 0; i < 50; ++i) tree.write("root/old-" + std::to_string(i) + ".txt", "old");
    ASSERT_EQ(rescan(1)["added"], 51);

    for (int i = 0; i < 500; ++i) tree.write("root/new-" + std::to_string(i) + ".txt", "new");
    const std::function<void()> unblock = c.block(*app, disk);
    const json summary = rescan(2);
    unblock();
    EXPECT_EQ(summary["added"], 0);
    EXPECT_EQ(summary["errors"], 1) << summary.dump();
    ASSERT_EQ(summary["issues"].size(), 1u) << summary.dump();
    EXPECT_EQ(summary["issues"][0]["code"], c.code);
    EXPECT_EQ(summary["issues"][0]["message"], c.message);
    EXPECT_EQ(query_int(app->library, "SELECT COUNT(*) FROM items"), 51);
    EXPECT_EQ(query_int(app->library, "SELECT COUNT(*) FROM items WHERE status = 'available'"), 51);
    app.reset();
  }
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
    EXPECT_EQ(progress[i]["canCancel"], i < 3) << i;  // not once the write has begun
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

// A scan tells repeated paths and shared keys apart by 32 bits of a hash of
// each text, then by the texts themselves: two names whose hashes meet, as
// about a hundred pairs do among a million files, are still two items.
TEST_F(ScanEngineTest, NamesWhoseHashesMeetAreStillTwoItems) {
  const std::string folder = tree.make_dir("meet");
  auto hash32 = [](std::string_view text) {
    const std::size_t full = std::hash<std::string_view>{}(text);
    return static_cast<std::uint32_t>(full ^ (full >> 32));
  };
  std::unordered_map<std::uint32_t, std::string> names;
  std::optional<std::pair<std::string, std::string>> pair;
  for (int i = 0; i < 2'000'000 && !pair; ++i) {
    std::string name = "f" + std::to_string(i);
    auto key = normalize_db_path(folder + "/" + name);
    ASSERT_TRUE(key.has_value());
    auto [at, added] = names.emplace(hash32(*key), name);
    if (!added) pair.emplace(at->second, std::move(name));
  }
  ASSERT_TRUE(pair.has_value()) << "no two names whose hashes meet";
  tree.write("meet/" + pair->first, "one");
  tree.write("meet/" + pair->second, "two");

  const json summary = scan(roots_job({scan_root(add_root(folder))}));
  EXPECT_EQ(summary["added"], 3) << summary.dump();  // the folder and both files
  EXPECT_EQ(summary["ignored"], 0);
  EXPECT_EQ(summary["errors"], 0);
  EXPECT_NE(id_of(folder + "/" + pair->first), 0);
  EXPECT_NE(id_of(folder + "/" + pair->second), 0);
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
  app::AppHandle handle{app.state(), app.watcher, sink, app.runtime, app.launcher};
  const json summary = scan(roots_job({scan_root(root)}), &handle);

  EXPECT_TRUE(summary["cancelled"].get<bool>());
  EXPECT_LT(summary["discovered"].get<int>(), 601);
  EXPECT_EQ(item_count(), 0);
  EXPECT_EQ(progress_phases(app.events),
            (std::vector<std::string>{"discovering", "discovering", "finalizing", "cancelled"}));
  EXPECT_FALSE(app.state().is_scan_active().value());
}

// A cancel takes effect only while nothing is written yet. Once the batch
// write has begun the scan runs to its end and says so: events, summary and
// status all read completed, with the counts of what was written.
TEST_F(ScanEngineTest, CancelEndsTheScanCancelledOnlyBeforeTheWrite) {
  for (int i = 0; i < 600; ++i) tree.write("big/f" + std::to_string(i) + ".txt", "x");
  const WatchRoot root = add_root(tree.join("big"));
  struct Case {
    const char* name;
    const char* phase;  // cancel when the progress event of this phase goes out
    bool cancelled;
    std::int64_t items;
  };
  const std::vector<Case> cases = {
      {"while walking", "discovering", true, 0},
      {"as the write begins", "indexing", false, 601},
      {"once written and reconciled", "finalizing", false, 601},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app.events.clear();
    scans_ = 0;
    CancelFlagPtr flag;
    on_registered = [&flag](ScanHandle& handle) { flag = handle.cancel_flag; };
    HookedSink sink(app.events);
    std::optional<IndexerStatus> at_summary;
    int discovering = 0;
    sink.hook_with_payload = [&](std::string_view name, const json& payload) {
      if (name == events::kScanCompleted) at_summary = app.state().indexer_status_snapshot().value();
      if (name != events::kScanProgress || payload["phase"] != c.phase) return;
      // The first discovering event is the launch's own, before any walk.
      if (payload["phase"] == "discovering" && ++discovering != 2) return;
      flag->set();
    };
    app::AppHandle handle{app.state(), app.watcher, sink, app.runtime, app.launcher};
    const json summary = scan(roots_job({scan_root(root)}), &handle);

    EXPECT_EQ(summary["cancelled"].get<bool>(), c.cancelled);
    EXPECT_EQ(item_count(), c.items);
    const std::vector<std::string> phases = progress_phases(app.events);
    EXPECT_EQ(phases.back(), c.cancelled ? "cancelled" : "completed");
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "indexing"), c.cancelled ? 0 : 1);
    ASSERT_TRUE(at_summary.has_value());
    if (c.cancelled) {
      EXPECT_EQ(at_summary->message, std::string(korvane::messages::kScanCancelledStatus));
    } else {
      EXPECT_EQ(summary["added"].get<int>() + summary["duplicates"].get<int>(), 601) << summary.dump();
      EXPECT_EQ(at_summary->message, std::nullopt);
      EXPECT_TRUE(at_summary->last_reconciled_at.has_value());
    }
  }
}

// A write so long that the cancel has to stop one of its statements: the
// write rolls back whole and the scan ends cancelled, with nothing written
// and no issue, not as a library that failed. A trigger on the library's own
// connection holds the write inside its first insert, cancels and outlasts
// the grace a running statement is given.
TEST_F(ScanEngineTest, CancelThatStopsTheWriteEndsTheScanCancelledWithNothingWritten) {
  for (int i = 0; i < 300; ++i) tree.write("big/f" + std::to_string(i) + ".txt", "x");
  const WatchRoot root = add_root(tree.join("big"));
  struct Hold {
    CancelFlagPtr flag;
    int calls = 0;
  } hold;
  on_registered = [&hold](ScanHandle& handle) { hold.flag = handle.cancel_flag; };
  auto hold_the_write = [](sqlite3_context* context, int, sqlite3_value**) {
    auto* held = static_cast<Hold*>(sqlite3_user_data(context));
    if (++held->calls == 1) {
      held->flag->set();
      std::this_thread::sleep_for(std::chrono::milliseconds(db::kInterruptGraceMilliseconds + 100));
    }
    // Rows enough for the statement to look at its flag again.
    sqlite3_result_int64(context, held->calls == 1 ? 10'000'000 : 0);
  };
  ASSERT_EQ(sqlite3_create_function_v2(app.library.connection().raw(), "hold_the_write", 0, SQLITE_UTF8, &hold,
                                       hold_the_write, nullptr, nullptr, nullptr),
            SQLITE_OK);
  app.library.exec(
      "CREATE TEMP TRIGGER hold_the_write AFTER INSERT ON items BEGIN SELECT COUNT(*) FROM "
      "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT hold_the_write()) SELECT i FROM n); "
      "END");

  const json summary = scan(roots_job({scan_root(root)}));
  EXPECT_EQ(hold.calls, 1);
  EXPECT_TRUE(summary["cancelled"].get<bool>()) << summary.dump();
  EXPECT_EQ(summary["errors"], 0);
  EXPECT_EQ(summary["added"], 0);
  EXPECT_TRUE(summary["issues"].empty()) << summary["issues"].dump();
  EXPECT_EQ(item_count(), 0);
  EXPECT_EQ(progress_phases(app.events).back(), "cancelled");
}

// An entry the walk cannot take (a name that is not UTF-8) no longer keeps
// the root from being reconciled: a file deleted while the program was
// closed is marked missing, and the scan counts as a reconciliation. The
// summary lists the first thousand issues and counts them all.
TEST_F(ScanEngineTest, RootWithOddNamesStillNoticesDeletedFiles) {
  tree.write("docs/a.txt", "a");
  const std::string deleted = tree.write("docs/b.txt", "b");
  tree.make_dir("docs/odd");
  for (int i = 0; i < 1001; ++i) {
    std::ofstream(tree.join("docs/odd/caf") + "\xe9-" + std::to_string(i) + ".txt") << "x";
  }
  const WatchRoot root = add_root(tree.join("docs"));
  json summary = scan(roots_job({scan_root(root)}));
  EXPECT_EQ(summary["added"], 4) << summary.dump().substr(0, 400);  // docs, a.txt, b.txt, odd
  EXPECT_EQ(summary["errors"], 1001);
  ASSERT_EQ(summary["issues"].size(), kSummaryIssueLimit);
  EXPECT_EQ(summary["issues"][0]["code"], "validationFailed");
  EXPECT_EQ(summary["issues"][0]["message"], kPathNotUtf8Text);
  EXPECT_TRUE(app.state().indexer_status_snapshot()->last_reconciled_at.has_value());

  std::filesystem::remove(deleted);
  summary = scan(roots_job({scan_root(root)}));
  EXPECT_EQ(status_of(deleted), "missing");
  for (const char* kept : {"docs", "docs/a.txt", "docs/odd"}) EXPECT_EQ(status_of(tree.join(kept)), "available") << kept;
  const auto changes = payloads(app.events, events::kExternalChangesDetected);
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back()["affectedItemIds"], json::array({id_of(deleted)}));
}

// A chain of folders deep enough that its lower paths pass PATH_MAX,
// created and removed through descriptors as no whole path can reach them.
void make_chain(const std::string& top, const std::vector<std::string>& names) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const std::string& name : names) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int file = ::openat(fd, "deep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "d", 1), 1);
  ::close(file);
  ::close(fd);
}

void remove_chain(const std::string& top, const std::vector<std::string>& names) {
  std::vector<int> fds{::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  for (const std::string& name : names) fds.push_back(::openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_EQ(::unlinkat(fds.back(), "deep.txt", 0), 0);
  for (std::size_t i = names.size(); i > 0; --i) {
    ::close(fds[i]);
    ASSERT_EQ(::unlinkat(fds[i - 1], names[i - 1].c_str(), AT_REMOVEDIR), 0);
  }
  ::close(fds[0]);
}

// Rows whose paths the system refuses whole are still looked at on disk: a
// chain removed while the program was closed ends missing, not available.
TEST_F(ScanEngineTest, ChainRemovedWhileClosedIsMissingPastThePathLimit) {
  const std::string docs = tree.make_dir("docs");
  std::vector<std::string> names;
  for (int i = 0; i < 80; ++i) names.push_back("folder-" + std::to_string(i) + "-" + std::string(50, 'x'));
  make_chain(docs, names);
  const WatchRoot root = add_root(docs);
  ASSERT_EQ(scan(roots_job({scan_root(root)}))["added"], 82);
  ASSERT_GE(query_int(app.library, "SELECT MAX(LENGTH(CAST(path AS BLOB))) FROM items"), 4096);

  remove_chain(docs, names);
  scan(roots_job({scan_root(root)}));
  EXPECT_EQ(query_int(app.library, "SELECT COUNT(*) FROM items WHERE status = 'missing'"), 81);
  EXPECT_EQ(status_of(docs), "available");
}

// Behind a folder the walk could not list, the unseen items are not taken
// for gone, even when their own paths cannot be read either; what the walk
// did see answers for itself.
TEST_F(ScanEngineTest, ItemsBehindAnUnreadableFolderAreLeftAsTheyAre) {
  tree.write("docs/a.txt", "a");
  const std::string deleted = tree.write("docs/gone.txt", "g");
  const std::string hidden = tree.write("docs/locked/d.txt", "d");
  const WatchRoot root = add_root(tree.join("docs"));
  ASSERT_EQ(scan(roots_job({scan_root(root)}))["added"], 5);
  std::filesystem::remove(deleted);

  // Access to the folder is withdrawn (this test may run with privileges
  // that ignore file modes, so the refusals are injected).
  testing::FaultyFileSystem fs;
  fs.fail(testing::FaultyFileSystem::Op::OpenFolder, tree.join("docs/locked"), EACCES);
  fs.fail(testing::FaultyFileSystem::Op::Metadata, hidden, EACCES);
  ScanProgressState progress;
  FlushContext flush{progress, root.id, app.state(), app.events};
  CancelFlag cancel;
  WalkResult walk = walk_root(root.path, WalkOptions{}, cancel, flush, fs);
  ASSERT_EQ(walk.issues.size(), 1u);
  auto written = apply_scan_batch(app.state(), progress.candidates);
  ASSERT_TRUE(written.has_value());
  std::map<std::int64_t, std::vector<std::int64_t>> seen;
  for (const auto& outcome : written->outcomes) seen[root.id].push_back(*outcome.item_id);
  const std::vector<RootScanSummary> summaries{
      RootScanSummary{root.path, walk.issues, walk.counters, walk.cancelled, root.id}};

  auto affected = finalize_roots(app.state(), seen, summaries, DiskView{fs, platform::system_mount_table()});
  ASSERT_TRUE(affected.has_value());
  EXPECT_EQ(*affected, std::vector<std::int64_t>{id_of(deleted)});
  EXPECT_EQ(status_of(deleted), "missing");
  EXPECT_EQ(status_of(hidden), "available");
  EXPECT_EQ(status_of(tree.join("docs/locked")), "available");
}

// Removing a root leaves its rows without one; adding the folder again must
// take them back, or the files deleted in between stay available for good.
TEST_F(ScanEngineTest, RootAddedAgainAdoptsTheRowsItsFirstLifeLeft) {
  tree.write("docs/a.txt", "a");
  const std::string deleted = tree.write("docs/b.txt", "b");
  tree.write("elsewhere/c.txt", "c");
  const WatchRoot first = add_root(tree.join("docs"));
  const WatchRoot other = add_root(tree.join("elsewhere"));
  ASSERT_EQ(scan(roots_job({scan_root(first), scan_root(other)}))["added"], 5);
  app.library.exec("DELETE FROM watch_roots WHERE id IN (" + std::to_string(first.id) + ", " +
                   std::to_string(other.id) + ")");
  ASSERT_EQ(root_of(deleted), 0);
  std::filesystem::remove(deleted);

  const WatchRoot again = add_root(tree.join("docs"));
  scan(roots_job({scan_root(again)}));
  EXPECT_EQ(status_of(deleted), "missing");
  EXPECT_EQ(root_of(deleted), again.id);
  EXPECT_EQ(status_of(tree.join("docs/a.txt")), "available");
  EXPECT_EQ(root_of(tree.join("docs/a.txt")), again.id);
  EXPECT_EQ(root_of(tree.join("elsewhere/c.txt")), 0);  // not under the root
}

// With the watcher on: a change made while a scan runs, or as its summary
// goes out, reaches the library once the scan has ended, although the scan's
// end restarts the watcher.
TEST_F(ScanEngineTest, ChangesDuringAndAtTheEndOfAScanAreApplied) {
  app.library.exec("UPDATE settings SET watch_changes = 1");
  tree.write("docs/a.txt", "a");
  const WatchRoot root = add_root(tree.join("docs"));
  ASSERT_TRUE(restart_watcher(app.watcher, app.handle()));
  const std::string during = tree.join("docs/during.txt");
  const std::string at_end = tree.join("docs/at-end.txt");
  const std::string after = tree.join("docs/after.txt");
  HookedSink sink(app.events);
  int completed = 0;
  bool after_written = false;
  sink.hook_with_payload = [&](std::string_view name, const json& payload) {
    if (name == events::kScanProgress && payload["phase"] == "indexing") std::ofstream(during) << "d";
    if (name == events::kScanCompleted && ++completed == 1) std::ofstream(at_end) << "e";
    if (name == events::kWatcherStatusChanged && completed == 1 && !after_written) {
      after_written = true;
      std::ofstream(after) << "f";
    }
  };
  app::AppHandle handle{app.state(), app.watcher, sink, app.runtime, app.launcher};
  scan(roots_job({scan_root(root)}), &handle);

  const auto until = std::chrono::steady_clock::now() + testing::kScanTimeout;
  while (std::chrono::steady_clock::now() < until &&
         (id_of(during) == 0 || id_of(at_end) == 0 || id_of(after) == 0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The running watcher reports through this test's sink.
  EXPECT_TRUE(stop_watcher(app.watcher));
  for (const std::string& path : {during, at_end, after}) {
    EXPECT_NE(id_of(path), 0) << path;
    EXPECT_EQ(status_of(path), "available") << path;
  }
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
  app::AppHandle handle{app.state(), app.watcher, sink, app.runtime, app.launcher};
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
