/*
 * Restores backups over a live library and checks what is then in service, on disk and watched,
 * whether the swap succeeds, fails or is killed at some step. Tests call restore_backup with a
 * WatcherControl and a FaultPoint, a callback asked before a RestoreStep that can fail it, change
 * files or end the process, or they go through restore_backup_blocking, which works with the app's
 * own watcher. Tag names serve as markers: reading them back tells which library is in place. The
 * last tests cover the temporary names and the leftovers that the next start clears or puts back.
 */
#include "backup/restore.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "backup/backup_files.h"
#include "backup/leftovers.h"
#include "commands/app.h"
#include "commands/backup.h"
#include "db/library_database.h"
#include "ipc/outputs.h"
#include "support/backup_files.h"
#include "support/library_fixture.h"
#include "support/library_rows.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "watcher/reconcile.h"

namespace korvane::backup {
namespace {

using testing::exists;
using testing::TestApp;
using Markers = std::vector<std::string>;

// An error comes back as a marker in angle brackets, so a failed read cannot equal an expected
// list and shows its message in the failure. This asks the library held by the state, while
// read_markers opens a file by path; a restore can be right in one and wrong in the other.
Markers live_markers(state::AppState& state) {
  auto names = state.library.with_connection([](db::LibraryDatabase& library) -> Result<Markers> {
    auto stmt = KV_TRY(library.connection.prepare_uncached("SELECT name FROM tags ORDER BY id"));
    Markers out;
    while (KV_TRY(stmt.step())) out.push_back(KV_TRY(stmt.text(0)));
    return out;
  });
  if (!names) return {"<" + names.error().message + ">"};
  return *names;
}

// Finds staging files by their leading dot and the rollback copy by its name. The live library's
// own -wal and -shm start with korvane and are not reported, so an empty answer can be asked for
// while the library is open.
std::vector<std::string> hidden_names(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.front() == '.' || name.find("restore-rollback") != std::string::npos) found.push_back(name);
  }
  return found;
}

// Records the watcher calls and the steps a restore passes.
struct Recorder {
  int stops = 0;
  int restarts = 0;
  std::vector<RestoreStep> steps;
  // The callbacks hold this, so the Recorder has to outlive the restore it is passed to. They
  // answer success, which leaves failures to the fault point alone.
  WatcherControl control() {
    return {[this] { ++stops; return Status{}; }, [this] { ++restarts; return Status{}; }};
  }
  FaultPoint passing() {
    return [this](RestoreStep step) {
      steps.push_back(step);
      return Status{};
    };
  }
  bool passed(RestoreStep step) const { return std::find(steps.begin(), steps.end(), step) != steps.end(); }
};

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::insert_marker(app.library.connection(), "live"); }
  std::string backup_of(const std::string& marker, const std::optional<std::string>& hash = std::nullopt) {
    return testing::write_marked_backup(scratch.join(marker + ".korvane-backup"), marker, hash);
  }
  const std::string& db_path() const { return app.library.db_path(); }

  TestApp app;
  // Kept apart from the library's folder, so what hidden_names finds there was left by the restore
  // and not by the test's own files.
  testing::TempDir scratch;
};

TEST_F(RestoreTest, RestoredLibraryTakesEffectWithASafetyCopyOfThePreviousOne) {
  const std::string chosen = backup_of("restored");
  const std::string chosen_bytes = testing::read_bytes(chosen);
  auto result = commands::restore_backup_blocking({chosen}, app.handle());
  ASSERT_TRUE(result) << result.error().message;

  EXPECT_TRUE(result->restored);
  EXPECT_FALSE(result->restart_required);
  ASSERT_TRUE(result->safety_backup_path);
  const std::string& safety = *result->safety_backup_path;
  EXPECT_EQ(safety.rfind(app.library.dir().join("backups/Korvane-before-restore-"), 0), 0u) << safety;
  EXPECT_EQ(*testing::read_markers(safety), Markers{"live"});
  EXPECT_EQ(ipc::to_json_text(*result), "{\"restored\":true,\"safetyBackupPath\":\"" + safety + "\",\"restartRequired\":false}");

  EXPECT_EQ(live_markers(app.state()), Markers{"restored"});
  {
    auto guard = app.state().library.lock_slot();
    EXPECT_TRUE((*guard)->status->recovered_from_backup);
  }
  EXPECT_EQ(testing::read_bytes(chosen), chosen_bytes) << "the chosen file is only read";
  EXPECT_TRUE(hidden_names(app.library.dir().path()).empty()) << "no staging file, no rollback copy";
  struct stat st{};
  ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
  // Whatever permissions the chosen file has, the restored library must end up readable and
  // writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RestoreTest, OlderSchemaIsUpgradedWhileTheChosenFileKeepsIt) {
  const std::string source = scratch.join("v2.sqlite3");
  testing::write_marked_library(source, "old schema");
  {
    auto opened = db::open_database(source, false);
    // Turns a current library into a version 2 one by dropping the two folder tables and writing
    // the number back, so the upgrade has to create those tables again.
    ASSERT_TRUE(opened->database.connection.exec(
        "DROP TABLE item_virtual_folders; DROP TABLE virtual_folders; PRAGMA user_version = 2;"));
    auto written = create_backup_file(opened->database, source, scratch.join("v2.korvane-backup"));
    ASSERT_TRUE(written) << written.error().message;
  }
  const std::string chosen = scratch.join("v2.korvane-backup");
  const std::string before = testing::read_bytes(chosen);
  auto result = commands::restore_backup_blocking({chosen}, app.handle());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(live_markers(app.state()), Markers{"old schema"});
  auto version = app.state().library.with_connection(
      [](db::LibraryDatabase& library) { return db::read_pragma_int(library.connection, "user_version"); });
  // 5 is the schema version an open upgrades to; a new schema version means raising it here. The
  // chosen file must keep its bytes, so the upgrade has to run on a copy.
  EXPECT_EQ(*version, 5);
  EXPECT_EQ(testing::read_bytes(chosen), before);
}

// The second block restores over the guarded library that the first one installed, so their order
// matters.
TEST_F(RestoreTest, RestoredPasswordDecidesTheLockAndTheWatcher) {
  {
    Recorder recorder;
    auto outcome = restore_backup(app.state(), backup_of("guarded", testing::cheap_password_hash("un secret")),
                                  recorder.control(), recorder.passing());
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_TRUE(*app.state().library.is_locked());
    EXPECT_EQ(recorder.stops, 1);
    EXPECT_EQ(recorder.restarts, 0) << "a locked library stays unwatched";
    EXPECT_FALSE(recorder.passed(RestoreStep::RestartWatcher));
  }
  {
    // Over a library with a password: the user had unlocked it to restore.
    app.state().library.set_unlocked(true);
    Recorder recorder;
    auto outcome = restore_backup(app.state(), backup_of("open"), recorder.control(), recorder.passing());
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_FALSE(*app.state().library.is_locked());
    EXPECT_TRUE(app.state().library.is_unlocked());
    EXPECT_EQ(recorder.restarts, 1);
    EXPECT_EQ(live_markers(app.state()), Markers{"open"});
  }
}

TEST_F(RestoreTest, SafetyCopiesWithinOneSecondKeepEachOther) {
  const std::string folder = *ensure_backups_folder(db_path());
  // The time is passed in, so both copies want the same name, and the second has to find another
  // instead of replacing the first.
  auto first = create_safety_backup(app.state(), folder, 1'700'000'000);
  ASSERT_TRUE(first) << first.error().message;
  app.library.exec("UPDATE tags SET name = 'later', normalized_name = 'later'");
  auto second = create_safety_backup(app.state(), folder, 1'700'000'000);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*first, folder + "/Korvane-before-restore-1700000000.korvane-backup");
  EXPECT_NE(*second, *first);
  EXPECT_EQ(*testing::read_markers(*first), Markers{"live"});
  EXPECT_EQ(*testing::read_markers(*second), Markers{"later"});
}

TEST_F(RestoreTest, RollbackLeftOverByAnEarlierRunIsCleared) {
  const std::string rollback = app.library.dir().join("korvane.sqlite3.restore-rollback");
  EXPECT_EQ(rollback_path_for(db_path()), rollback);
  // Not a database at all, so the restore has to clear it by name; a name still taken would stand
  // in the way of linking the live library there.
  testing::write_bytes(rollback, "left by an earlier run");
  auto result = commands::restore_backup_blocking({backup_of("restored")}, app.handle());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(exists(rollback));
}

// The last clean-up failing does not undo what the user sees: the restored
// library is in service, so the restore answers success, and the rollback
// name it left goes with the other leftovers.
TEST_F(RestoreTest, RollbackNameThatCannotBeRemovedStillAnswersSuccess) {
  Recorder recorder;
  FaultPoint fault = [](RestoreStep step) -> Status {
    if (step == RestoreStep::RemoveRollback) return io_error();
    return {};
  };
  auto outcome = restore_backup(app.state(), backup_of("restored"), recorder.control(), fault);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_FALSE(outcome->after_install_error);
  EXPECT_EQ(live_markers(app.state()), Markers{"restored"});
  EXPECT_EQ(recorder.restarts, 1);
  const std::string rollback = rollback_path_for(db_path());
  ASSERT_TRUE(exists(rollback));
  // With a library under the database's name the rollback is spare and may go. When that name is
  // empty the rollback is the previous library and is put back instead, as the last test shows.
  ASSERT_TRUE(clear_leftovers(app.state(), db_path()));
  EXPECT_FALSE(exists(rollback));
  EXPECT_EQ(*testing::read_markers(db_path()), Markers{"restored"});
}

// The watcher remembers, by item id, the files it moved a moment ago, so
// that a new file at the path one left takes its item back. A restored
// library's ids name other items: a file arriving where a file of the
// previous library had just left is a new item, and the restored item with
// that id keeps its place and its tag.
TEST_F(RestoreTest, AFileWhereAnItemOfThePreviousLibraryLeftDoesNotTakeOverARestoredItem) {
  const std::string root = scratch.make_dir("root");
  testing::TempLibrary previous;
  {
    testing::LibraryFixture fixture(previous);
    const std::int64_t root_id = fixture.root(root);
    testing::ItemSpec missing;
    missing.path = root + "/old.txt";
    missing.watch_root_id = root_id;
    missing.status = "missing";
    const std::int64_t id = fixture.item(missing);
    // The collision needs the same id in both libraries: here id 1 is the missing old.txt, and
    // below it is f.txt of the live library.
    ASSERT_EQ(id, 1);
    fixture.link(id, fixture.tag("kept"));
    previous.exec("UPDATE settings SET watch_changes = 0");
  }
  const std::string chosen = scratch.join("previous.korvane-backup");
  ASSERT_TRUE(create_backup_file(previous.database(), previous.db_path(), chosen));

  testing::LibraryFixture(app.library).root(root);
  const std::string left = scratch.write("root/f.txt", "live");
  const std::string went = scratch.join("root/g.txt");
  ASSERT_TRUE(watcher::reconcile_watch_batch(app.state(), {left}));
  ASSERT_EQ(testing::query_int(app.library, "SELECT id FROM items WHERE path = '" + left + "'"), 1);
  std::filesystem::rename(left, went);
  // Both paths in one batch let the move be recognised: item 1 goes from f.txt to g.txt, and
  // recent_moves remembers the path it left.
  ASSERT_TRUE(watcher::reconcile_watch_batch(app.state(), {left, went}, {}, &app.watcher.recent_moves));
  // The memory has to hold the move at this point, or the test would pass without proving
  // anything.
  ASSERT_EQ(app.watcher.recent_moves.live(std::chrono::steady_clock::now()).size(), 1u);

  auto result = commands::restore_backup_blocking({chosen}, app.handle());
  ASSERT_TRUE(result) << result.error().message;
  testing::write_bytes(left, "new");
  // Passes the same recent_moves as before the restore. Had its entry survived, f.txt would be
  // taken for item 1 and the restored old.txt would lose its row to it.
  ASSERT_TRUE(watcher::reconcile_watch_batch(app.state(), {left}, {}, &app.watcher.recent_moves));
  EXPECT_NE(testing::query_int(app.library, "SELECT id FROM items WHERE path = '" + left + "'"), 1);
  EXPECT_EQ(testing::query_int(app.library, "SELECT COUNT(*) FROM items WHERE id = 1 AND path = '" + root +
                                                "/old.txt' AND status = 'missing'"),
            1);
  EXPECT_EQ(testing::query_int(app.library, "SELECT COUNT(*) FROM item_tags WHERE item_id = 1"), 1);
}

// A backup of a library whose one root is `root`, written to `chosen`.
void write_backup_watching(const std::string& root, const std::string& chosen) {
  testing::TempLibrary library;
  testing::LibraryFixture(library).root(root);
  ASSERT_TRUE(create_backup_file(library.database(), library.db_path(), chosen));
}

std::int64_t items_at(testing::TempLibrary& library, const std::string& path) {
  return testing::query_int(library, "SELECT COUNT(*) FROM items WHERE path = '" + path + "'");
}

// Waits until the watcher has indexed `path`.
bool indexed_soon(testing::TempLibrary& library, const std::string& path) {
  // Polls in real time, because the watcher writes from its own thread even when its windows
  // follow a ManualClock. The path is looked up before the deadline is tested, so a file already
  // indexed answers at once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (items_at(library, path) == 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The watcher keeps what it collected and had not written yet (here a batch
// cut short by the restore's stop) for the next watcher. Those are changes
// of the previous library: a file in a folder only it watched does not
// become an item of the restored library.
TEST(RestoreAndWatcher, ChangesCollectedForThePreviousLibraryDoNotReachTheRestoredOne) {
  // Objects die in reverse order: release first frees whoever waits on the clock, then the app
  // goes, and the clock last. Declared otherwise, the watcher could stay blocked or use a clock
  // that is gone.
  testing::ManualClock clock;
  TestApp app(watcher::WatcherOptions{{}, &clock});
  // Nothing of the watcher may stay blocked on the clock at the end.
  const std::unique_ptr<testing::ManualClock, void (*)(testing::ManualClock*)> release(
      &clock, [](testing::ManualClock* c) { c->release(); });
  testing::TempDir tree;
  const std::string old_root = tree.make_dir("old");
  const std::string restored_root = tree.make_dir("restored");
  const std::string chosen = tree.join("restored.korvane-backup");
  write_backup_watching(restored_root, chosen);
  testing::LibraryFixture(app.library).root(old_root);
  ASSERT_TRUE(watcher::restart_watcher(app.watcher, app.handle()));

  const std::string left = tree.write("old/left.txt", "left");
  // The watcher is now waiting for its window to end, and the clock does not move by itself, so
  // left.txt stays collected and unwritten until the restore stops the watcher.
  ASSERT_TRUE(clock.wait_for_timed_wait()) << "its batch is open";
  auto result = commands::restore_backup_blocking({chosen}, app.handle());
  ASSERT_TRUE(result) << result.error().message;

  // The restored library's watcher goes through what it was left first.
  const std::string arrived = tree.write("restored/arrived.txt", "arrived");
  ASSERT_TRUE(clock.wait_for_timed_wait());
  clock.advance(watcher::kDebounceWindow);
  ASSERT_TRUE(indexed_soon(app.library, arrived));
  // Checked after arrived.txt is in: before that, a zero could just mean that the watcher had not
  // got round to it.
  EXPECT_EQ(items_at(app.library, left), 0);
}

// A restore stops the watcher, replaces the library and restarts it. A scan
// that ends meanwhile restarts the watcher, as every scan's end does: that
// restart starts nothing, and what runs afterwards is the restore's own
// restart, over the restored library.
TEST(RestoreAndWatcher, RestartAskedWhileTheLibraryIsReplacedStartsNothing) {
  TestApp app;
  testing::TempDir tree;
  const std::string restored_root = tree.make_dir("restored");
  const std::string chosen = tree.join("restored.korvane-backup");
  write_backup_watching(restored_root, chosen);
  testing::LibraryFixture(app.library).root(tree.make_dir("old"));
  ASSERT_TRUE(watcher::restart_watcher(app.watcher, app.handle()));

  std::thread scan_end;
  Status scan_restart;
  // Starts as true so that the test fails if the RestartWatcher step is not reached.
  bool running_before_own_restart = true;
  FaultPoint fault = [&](RestoreStep step) -> Status {
    // The live library is about to close: the watcher is stopped.
    if (step == RestoreStep::CloseLive)
      scan_end = std::thread([&] { scan_restart = watcher::restart_watcher(app.watcher, app.handle()); });
    // The join comes inside the restore, so the scan's restart has to return while the restore
    // still runs; if it waited for the restore, neither would end. The state is read after the
    // join and before the restore's own restart, so a watcher seen here would not be the
    // restore's.
    if (step == RestoreStep::RestartWatcher) {
      scan_end.join();
      running_before_own_restart = static_cast<bool>(**app.watcher.running.lock());
    }
    return {};
  };
  auto result = commands::restore_backup_blocking({chosen}, app.handle(), fault);
  // A restore that fails before RestartWatcher leaves the thread unjoined, and destroying a
  // joinable std::thread ends the process.
  if (scan_end.joinable()) scan_end.join();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(scan_restart) << scan_restart.error().message;
  EXPECT_FALSE(running_before_own_restart) << "a watcher ran before the restore was done";
  EXPECT_TRUE(indexed_soon(app.library, tree.write("restored/arrived.txt", "arrived")));
}

// The journal of another database, with committed frames in it.
std::string foreign_wal(const testing::TempDir& scratch) {
  const std::string path = scratch.join("foreign.sqlite3");
  auto c = db::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c->exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                      "CREATE TABLE tags (name); INSERT INTO tags VALUES ('foreign');"));
  // Read while the connection is open: closing the last one folds the -wal into the database and
  // deletes it.
  std::string bytes = testing::read_bytes(path + "-wal");
  // A -wal starts with a 32-byte header, so a larger file has frame data after it.
  EXPECT_GT(bytes.size(), 32u);
  (void)c->close();
  return bytes;
}

// Fail returns the case's error at its step. FailWithStrayJournal first puts a foreign -wal beside
// the database. RegisterScan lets the step pass and begins a scan, so there the refusal has to
// come from the restore itself.
enum class Injection { Fail, FailWithStrayJournal, RegisterScan };

struct SwapFailure {
  const char* name;
  RestoreStep step;
  Injection injection;
  ErrorCode code;
};

TEST_F(RestoreTest, FailedSwapKeepsThePreviousLibraryInService) {
  const std::vector<SwapFailure> cases = {
      {"watcher does not stop", RestoreStep::StopWatcher, Injection::Fail, ErrorCode::Unknown},
      {"scan registered meanwhile", RestoreStep::StopWatcher, Injection::RegisterScan, ErrorCode::ValidationFailed},
      {"leftover rollback stays", RestoreStep::ClearRollback, Injection::Fail, ErrorCode::Io},
      {"live file cannot be linked", RestoreStep::LinkRollback, Injection::Fail, ErrorCode::Io},
      {"staged file cannot be moved in", RestoreStep::MoveStagedIn, Injection::Fail, ErrorCode::Io},
      {"restored file does not open", RestoreStep::OpenRestored, Injection::FailWithStrayJournal, ErrorCode::Unknown},
      {"password flag unreadable", RestoreStep::ReadPasswordFlag, Injection::Fail, ErrorCode::Unknown},
  };
  const std::string stray = foreign_wal(scratch);
  const std::string chosen = backup_of("restored");
  for (const SwapFailure& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    FaultPoint fault = [&](RestoreStep step) -> Status {
      if (step != c.step) return {};
      switch (c.injection) {
        case Injection::RegisterScan:
          // The scan begins after the restore has started, so a check made once at the outset
          // would miss it.
          EXPECT_TRUE(app.state().begin_scan("scan-meanwhile"));
          return {};
        case Injection::FailWithStrayJournal:
          // SQLite replays a -wal it finds under the database's name, so this one must be gone
          // before the previous library is opened again; its frames would otherwise replace that
          // library's pages.
          testing::write_bytes(db_path() + "-wal", stray);
          [[fallthrough]];
        case Injection::Fail:
          return new_app_error(c.code, "injected", true);
      }
      return {};
    };
    auto outcome = restore_backup(app.state(), chosen, recorder.control(), fault);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, c.code);
    // The fault point is asked before the step is done, so failing StopWatcher means that the
    // watcher was not stopped: 0 stops. Where a scan is registered there instead, the step goes on
    // and the count is 1, as it is for the later steps.
    EXPECT_EQ(recorder.stops, c.step == RestoreStep::StopWatcher && c.injection == Injection::Fail ? 0 : 1);
    EXPECT_EQ(recorder.restarts, recorder.stops) << "a watcher stopped for the swap is started again";

    EXPECT_EQ(live_markers(app.state()), Markers{"live"});
    {
      auto guard = app.state().library.lock_slot();
      EXPECT_FALSE((*guard)->status->recovered_from_backup);
    }
    // The state is not enough: an open connection goes on reading its file even after the name
    // points to another one.
    EXPECT_EQ(*testing::read_markers(db_path()), Markers{"live"}) << "the file on disk is the previous library";
    EXPECT_TRUE(hidden_names(app.library.dir().path()).empty());
    if (c.injection == Injection::RegisterScan) {
      ASSERT_TRUE(app.state().finish_scan("scan-meanwhile", ScanEnd::Completed, 0));
    }
  }
}

TEST_F(RestoreTest, LiveConnectionThatWillNotCloseKeepsItsJournal) {
  // Without automatic checkpoints the second marker stays in the -wal, so losing that file would
  // lose the marker.
  app.library.exec("PRAGMA wal_autocheckpoint = 0");
  testing::insert_marker(app.library.connection(), "only in the journal");
  // An unfinished statement makes sqlite3_close refuse.
  auto pending = app.library.connection().prepare_uncached("SELECT 1");
  ASSERT_TRUE(pending);
  Recorder recorder;
  auto outcome = restore_backup(app.state(), backup_of("restored"), recorder.control());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, ErrorCode::Io);
  EXPECT_TRUE(exists(db_path() + "-wal"));
  EXPECT_EQ(live_markers(app.state()), (Markers{"live", "only in the journal"}));
  EXPECT_EQ(recorder.restarts, 1);
}

TEST_F(RestoreTest, FailedRecoveryNeverCreatesAnEmptyLibrary) {
  const std::string rollback = rollback_path_for(db_path());
  const std::string aside = scratch.join("previous, moved away");
  Recorder recorder;
  FaultPoint fault = [&](RestoreStep step) -> Status {
    if (step != RestoreStep::OpenRestored) return {};
    // Neither the restored file nor the rollback is where the recovery looks.
    EXPECT_EQ(::rename(rollback.c_str(), aside.c_str()), 0);
    // At OpenRestored the previous library is under the rollback name and the restored one under
    // the database's, so taking both away leaves nothing to put back.
    EXPECT_EQ(::unlink(db_path().c_str()), 0);
    return io_error();
  };
  auto outcome = restore_backup(app.state(), backup_of("restored"), recorder.control(), fault);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, ErrorCode::Io);
  // An open that may create files would make an empty library here, and the user would see that
  // instead of an error.
  EXPECT_FALSE(exists(db_path())) << "no empty library took the database's name";
  auto after = commands::restore_backup_blocking({backup_of("again")}, app.handle());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, ErrorCode::AppNotInitialized);
  EXPECT_EQ(*testing::read_markers(aside), Markers{"live"});
}

TEST_F(RestoreTest, RunningScanRefusesBeforeAnythingIsWritten) {
  ASSERT_TRUE(app.state().begin_scan("running"));
  auto result = commands::restore_backup_blocking({backup_of("restored")}, app.handle());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::ValidationFailed);
  EXPECT_EQ(result.error().message, "Attends la fin du scan avant de restaurer une sauvegarde.");
  EXPECT_TRUE(hidden_names(app.library.dir().path()).empty());
  // The safety copy goes into this folder, so its absence shows that the scan was checked before
  // that copy.
  EXPECT_FALSE(exists(app.library.dir().join("backups")));
}

// A child process restores and dies at step k; the parent then opens the
// library as the next start would.
constexpr int kKilledExit = 42;

// Runs in the child and leaves by _exit, which skips destructors and exit handlers, so the
// database is not closed and nothing is tidied, much as when the process is killed. Exit 42 means
// step kill_at was reached, 2 that the library did not open, 0 or 1 that the restore ended without
// meeting the step.
[[noreturn]] void restore_and_die(const std::string& database, const std::string& chosen, int kill_at) {
  state::AppState state;
  auto opened = db::open_database(database);
  if (!opened) ::_exit(2);
  // Committed but still only in the journal when the process dies.
  testing::insert_marker(opened->database.connection, "old, journal");
  {
    auto guard = state.library.lock_slot();
    (*guard)->database = std::move(opened->database);
    (*guard)->status = opened->status;
  }
  state.library.set_unlocked(true);
  WatcherControl watcher{[] { return Status{}; }, [] { return Status{}; }};
  auto outcome = restore_backup(state, chosen, watcher, [kill_at](RestoreStep step) -> Status {
    if (static_cast<int>(step) == kill_at) ::_exit(kKilledExit);
    return {};
  });
  ::_exit(outcome ? 0 : 1);
}

TEST(RestoreCrash, KilledAtAnyStepLeavesOneWholeLibrary) {
  for (int k = 0; k < kRestoreStepCount; ++k) {
    SCOPED_TRACE("killed before step " + std::to_string(k));
    testing::TempDir dir;
    const std::string database = dir.join("korvane.sqlite3");
    testing::write_marked_library(database, "old");
    testing::TempDir elsewhere;
    const std::string chosen = testing::write_marked_backup(elsewhere.join("new.korvane-backup"), "new");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) restore_and_die(database, chosen, k);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), kKilledExit) << "the restore reached the step";

    auto markers = testing::read_markers(database);
    ASSERT_TRUE(markers.has_value()) << "a library opens under the database's name";
    // The process dies before step k is done, so at MoveStagedIn itself the old library still has
    // the name, and from the next step on the new one has it. The old library must also show the
    // marker that was only in its journal, whether the -wal is still there or was folded in.
    if (k <= static_cast<int>(RestoreStep::MoveStagedIn)) {
      EXPECT_EQ(*markers, (Markers{"old", "old, journal"}));
    } else {
      EXPECT_EQ(*markers, Markers{"new"});
    }
  }
}

// Runs `body` in a child process without root rights (tests run as root in
// CI, and root writes into a 0555 folder). Answers the child's exit code;
// kCannotDrop when this machine cannot give it another user.
constexpr int kCannotDrop = 77;
constexpr uid_t kNobody = 65534;

template <class Body>
int as_ordinary_user(Body&& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Order matters: the groups and the group id go first, because after setuid the process no
    // longer has the right to change them. A process that is not root skips this.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      ::_exit(kCannotDrop);
    ::setenv("TMPDIR", "/tmp", 1);
    // Stays 1 if body throws. The exception is caught here because it would otherwise unwind into
    // the child's copy of the test runner.
    int code = 1;
    try {
      code = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
    ::_exit(code);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A child reports its first failed check by its line and exit code 1.
#define CHILD_CHECK(condition)                                          \
  do {                                                                  \
    if (!(condition)) {                                                 \
      std::fprintf(stderr, "line %d: %s\n", __LINE__, #condition);     \
      return 1;                                                         \
    }                                                                   \
  } while (0)

std::vector<std::string> all_names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A library copied as a plain file from an old disk or a USB stick: WAL mode
// in its header, no -wal or -shm beside it.
TEST(RestoreFromPlainCopy, WalModeCopyIsOnlyReadEvenOnReadOnlyMedia) {
  struct Case {
    const char* name;
    mode_t folder_mode;
    bool with_journal;  // copied with a -wal holding a change the file lacks
  };
  for (const Case& c : {Case{"writable folder", 0755, false}, Case{"read-only folder", 0555, false},
                        Case{"copied with its journal", 0755, true}}) {
    SCOPED_TRACE(c.name);
    const int code = as_ordinary_user([&]() -> int {
      testing::TempDir dir;
      const std::string database = dir.join("korvane.sqlite3");
      testing::write_marked_library(database, "live");
      const std::string old_disk = dir.join("old disk.sqlite3");
      testing::write_marked_library(old_disk, "restored");
      // The characters ?, # and % have a meaning in a URI, so the path must be escaped if the file
      // is opened through one.
      const std::string media = dir.make_dir("média ?#%");
      const std::string copy = media + "/copy.korvane-backup";
      Markers expected{"restored"};
      // Kept open so that the change stays in the journal alone.
      std::optional<db::OpenedDatabase> writer;
      if (c.with_journal) {
        writer.emplace(*db::open_database(old_disk, false));
        CHILD_CHECK(writer->database.connection.exec("PRAGMA wal_autocheckpoint = 0"));
        testing::insert_marker(writer->database.connection, "only in the journal");
        expected.push_back("only in the journal");
        testing::write_bytes(copy + "-wal", testing::read_bytes(old_disk + "-wal"));
      }
      testing::write_bytes(copy, testing::read_bytes(old_disk));
      const std::string bytes = testing::read_bytes(copy);
      // Bytes 18 and 19 of a SQLite header are the write and read versions, and 2 in both means
      // WAL mode. If the copy were not in that mode the cases would miss their point.
      CHILD_CHECK(bytes.size() > 20 && bytes[18] == 2 && bytes[19] == 2);
      CHILD_CHECK(::chmod(media.c_str(), c.folder_mode) == 0);
      if (c.folder_mode == 0555 && ::access(media.c_str(), W_OK) == 0) return kCannotDrop;

      state::AppState state;
      auto opened = db::open_database(database);
      CHILD_CHECK(opened);
      {
        auto guard = state.library.lock_slot();
        (*guard)->database = std::move(opened->database);
        (*guard)->status = opened->status;
      }
      state.library.set_unlocked(true);
      WatcherControl watcher{[] { return Status{}; }, [] { return Status{}; }};
      auto outcome = restore_backup(state, copy, watcher);
      if (!outcome) std::fprintf(stderr, "%s\n", outcome.error().message.c_str());
      CHILD_CHECK(outcome);
      CHILD_CHECK(live_markers(state) == expected);
      CHILD_CHECK(testing::read_bytes(copy) == bytes);
      // Read from a private copy of the pair: no -shm appears beside it.
      const std::vector<std::string> names =
          c.with_journal ? std::vector<std::string>{"copy.korvane-backup", "copy.korvane-backup-wal"}
                         : std::vector<std::string>{"copy.korvane-backup"};
      CHILD_CHECK(all_names(media) == names);
      CHILD_CHECK(hidden_names(dir.path()).empty());
      return 0;
    });
    // GTEST_SKIP returns from the test, so the cases after this one are not run either.
    if (code == kCannotDrop) GTEST_SKIP() << "no user without root rights can be had here";
    EXPECT_EQ(code, 0) << "see the child's line on standard error";
  }
}

// Shaped like a version 4 UUID: its third group starts with 4 and its fourth with a. The refused
// sample with 169f differs in that version digit.
constexpr std::string_view kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// temp_name("x", "backup") gives .x.backup-, the UUID and then .tmp. It is spelled out here rather
// than taken from temp_sibling_path, so that the parser is checked against an independent form.
std::string temp_name(const std::string& target, const std::string& purpose, std::string_view uuid = kUuid) {
  return "." + target + "." + purpose + "-" + std::string(uuid) + ".tmp";
}

TEST(Leftovers, TemporaryNamesAreRecognisedExactly) {
  // Accepted names may carry one SQLite suffix after .tmp and a target with dots or dashes, or an
  // empty one. The refused ones show what breaks the form: a second suffix, an unknown purpose, no
  // leading dot, an extra ending, capital digits, another UUID version, a digit too few. Being
  // strict matters because a file whose name parses may be deleted at the next start.
  const std::vector<std::pair<std::string, std::optional<TempSiblingName>>> cases = {
      {temp_name("korvane.sqlite3", "restore"), TempSiblingName{"korvane.sqlite3", "restore"}},
      {temp_name("korvane.sqlite3", "restore") + "-wal", TempSiblingName{"korvane.sqlite3", "restore"}},
      {temp_name("b.korvane-backup", "backup") + "-journal", TempSiblingName{"b.korvane-backup", "backup"}},
      {temp_name("a.b-c", "previous"), TempSiblingName{"a.b-c", "previous"}},
      {temp_name("", "backup"), TempSiblingName{"", "backup"}},
      {temp_name("x", "backup") + "-journal-wal", std::nullopt},
      {temp_name("x", "copy"), std::nullopt},
      {temp_name("x", "backup").substr(1), std::nullopt},
      {temp_name("x", "backup") + ".bak", std::nullopt},
      {temp_name("x", "backup", "0F8FAD5B-D9CB-469F-A165-70867728950E"), std::nullopt},
      {temp_name("x", "backup", "0f8fad5b-d9cb-169f-a165-70867728950e"), std::nullopt},
      {temp_name("x", "backup", "0f8fad5b-d9cb-469f-a165-70867728950"), std::nullopt},
      {".tmp", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(parse_temp_sibling_name(name), expected) << name;
  // Round trip: a name the program makes must be one its parser knows, or its leftovers would not
  // be recognised.
  auto made = temp_sibling_path("/data/korvane.sqlite3", "restore");
  ASSERT_TRUE(made);
  EXPECT_EQ(parse_temp_sibling_name(std::filesystem::path(*made).filename().string()),
            (TempSiblingName{"korvane.sqlite3", "restore"}));
}

TEST(Leftovers, InitialisationClearsOnlyWhatKilledRunsLeft) {
  testing::TempDir home;
  const std::string data = home.join("dev.korvane.desktop");
  const std::string database = data + "/korvane.sqlite3";
  std::filesystem::create_directories(data + "/backups");
  testing::write_marked_library(database, "kept");

  struct Leftover {
    std::string name;  // under the data folder
    bool removed;
  };
  const std::string staging = "/" + temp_name("korvane.sqlite3", "restore");
  // Whether a name is cleared depends on its place as well as its form: a restore copy counts
  // beside the database it names, not in backups nor for another database, while backup copies are
  // cleared in both folders.
  const std::vector<Leftover> files = {
      {staging, true},
      {staging + "-wal", true},
      {staging + "-shm", true},
      {staging + "-journal", true},
      {"/korvane.sqlite3.restore-rollback", true},
      {"/" + temp_name("notes.korvane-backup", "backup"), true},
      {"/" + temp_name("notes.korvane-backup", "backup") + "-journal", true},
      {"/backups/" + temp_name("Korvane-before-restore-1700000000.korvane-backup", "backup"), true},
      {"/backups/" + temp_name("Korvane-1700000000.korvane-backup", "backup") + "-wal", true},
      // An older copy whose target holds a file again, and one whose target
      // is gone: that one is the user's only copy.
      {"/backups/Korvane-1.korvane-backup", false},
      {"/backups/" + temp_name("Korvane-1.korvane-backup", "previous"), true},
      {"/backups/" + temp_name("Korvane-2.korvane-backup", "previous"), false},
      // Not the program's patterns, or not in their place.
      {"/backups/" + temp_name("korvane.sqlite3", "restore"), false},
      {"/" + temp_name("other.sqlite3", "restore"), false},
      {"/" + temp_name("korvane.sqlite3", "restore").substr(1), false},
      {"/" + temp_name("korvane.sqlite3", "restore", "not-a-uuid-at-all-but-thirty-six-ch"), false},
      {"/.korvane.sqlite3.swp", false},
      {"/korvane.sqlite3.restore-rollback.bak", false},
  };
  for (const Leftover& f : files) testing::write_bytes(data + f.name, "x");

  testing::BareApp app;
  {
    // A restore of this process is staging its copy meanwhile.
    const RestoreInProgress running;
    // While running is held, this start spares the staging copy and still clears the other
    // leftovers; the second start, after the block has ended, clears the staging copy too.
    auto status = commands::initialize_app_in(app.handle, data);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_TRUE(exists(data + staging)) << "a running restore keeps its staging file";
  }
  for (const Leftover& f : files) {
    if (f.name.rfind(staging, 0) == 0) continue;
    EXPECT_EQ(exists(data + f.name), !f.removed) << f.name;
  }
  EXPECT_EQ(live_markers(app.state), Markers{"kept"});

  auto again = commands::initialize_app_in(app.handle, data);
  ASSERT_TRUE(again) << again.error().message;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) EXPECT_FALSE(exists(data + staging + suffix)) << suffix;
  (void)watcher::stop_watcher(app.watcher);
}

// The previous library waits under the rollback name when a swap could not
// put it back; opening would otherwise create an empty library over it.
TEST(Leftovers, RollbackBesideAMissingLibraryIsPutBackBeforeTheOpen) {
  testing::TempDir home;
  const std::string data = home.join("dev.korvane.desktop");
  std::filesystem::create_directories(data);
  // The library is written under the rollback name alone; the database's own name is left empty,
  // as after a swap that was cut short.
  testing::write_marked_library(rollback_path_for(data + "/korvane.sqlite3"), "previous");
  testing::BareApp app;
  auto status = commands::initialize_app_in(app.handle, data);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_FALSE(status->is_first_run);
  EXPECT_EQ(live_markers(app.state), Markers{"previous"});
  EXPECT_FALSE(exists(rollback_path_for(data + "/korvane.sqlite3")));
  (void)watcher::stop_watcher(app.watcher);
}

}  // namespace
}  // namespace korvane::backup
