/*
 * Checks what opening the library and changing settings return, which events they emit and what
 * they leave on disk. The start-up tests build a FreshApp, which points XDG_DATA_HOME at a
 * temporary folder, may put a library there with prepare_library, and must do so before the first
 * initialize_app. Commands run either as direct calls or as JSON through invoke and the
 * dispatcher, which is the window's route and can put off the watches. Scans and watcher restarts
 * may finish on the pool after the answer, so those tests wait for recorded events before they
 * look at results. The settings tests use testing::TestApp instead and check when an update
 * restarts the watcher.
 */
#include "commands/app.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ipc/dispatcher.h"
#include "platform/notifier.h"
#include "ipc/outputs.h"
#include "support/gated_notifier.h"
#include "support/library_fixture.h"
#include "support/scan_events.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/tmpfs_mount.h"

namespace korvane::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Upper limit for waiting on background work. settled_after_scan returns as soon as it sees its
// events, so it spends the whole ten seconds only when they do not come.
constexpr std::chrono::seconds kWait{10};

// An application as the shell starts it: nothing open yet. Members go in
// reverse: the watcher stops, then the pool drains, before the state goes.
struct FreshApp {
  // The old value is copied into a string before setenv, which may invalidate the pointer getenv
  // returned. `home` is already built when the body runs, so its path can be used here. The
  // environment belongs to the whole process: the variable stays redirected for as long as this
  // object lives.
  explicit FreshApp(watcher::WatcherOptions options = {}) : watcher(std::move(options)) {
    if (const char* previous = std::getenv("XDG_DATA_HOME")) saved_home = previous;
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  }
  // The watcher is stopped while every member it may use still exists; the members are destroyed
  // only after this body ends.
  ~FreshApp() {
    (void)watcher::stop_watcher(watcher);
    if (saved_home) ::setenv("XDG_DATA_HOME", saved_home->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }

  std::string folder() const { return home.join("dev.korvane.desktop"); }
  std::string database() const { return folder() + "/korvane.sqlite3"; }

  // A library left by an earlier run, changed by `sql`.
  void prepare_library(const std::string& sql) {
    // The folder has to exist before the database file can be created in it. A failed ASSERT here
    // leaves only this helper, not the test that called it.
    fs::create_directories(folder());
    auto opened = db::open_database(database());
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(opened->database.connection.exec(sql)) << sql;
  }

  // Empty means the variable was not set at all, which differs from set to an empty string: the
  // destructor then unsets it rather than writing a value.
  std::optional<std::string> saved_home;
  testing::TempDir home;
  state::AppState state;
  testing::RecordingEventSink events;
  platform::RecordingLauncher launcher;
  ThreadPoolRuntime runtime;
  watcher::WatcherService watcher;
  // Declared last because it is built from the members above, and members are initialised in order
  // of declaration.
  app::AppHandle app{state, watcher, events, runtime, launcher};
};

// Turns the asynchronous dispatcher into a blocking call: the callback fulfils the promise and
// get() waits for it, on whichever thread it runs. The callback holds `answer` by reference, which
// is sound because this frame does not end before the value is in. It must be called just once,
// since a second set_value throws.
ipc::Answer invoke(app::AppHandle& app, std::string_view command, std::string_view args) {
  auto dispatcher = ipc::make_dispatcher(app);
  std::promise<ipc::Answer> answer;
  EXPECT_TRUE(dispatcher->invoke(command, args, [&](ipc::Answer a) { answer.set_value(std::move(a)); }));
  return answer.get_future().get();
}

// st_mode also carries the file type, so the mask keeps only the permission bits: a folder with
// mode 040700 gives 0700.
mode_t mode_of(const std::string& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

using testing::payloads;

TEST(InitializeApp, FirstRunCreatesAPrivateFolderAndDatabase) {
  FreshApp fresh;
  const ipc::Answer answer = invoke(fresh.app, "initialize_app", "{}");
  ASSERT_TRUE(answer.ok) << answer.json;
  // Compared as text, not as parsed JSON, so key order, explicit nulls and the default settings
  // are all part of what is checked.
  EXPECT_EQ(answer.json,
            R"({"isFirstRun":true,"passwordConfigured":false,"isLocked":false,)"
            R"("database":{"schemaVersion":5,"integrity":"ok","recoveredFromBackup":false},)"
            R"("settings":{"theme":"system","language":"fr","indexing":{"watchChanges":true,"rescanOnStartup":true,)"
            R"("includeHiddenFiles":false,"includeSystemFiles":false,"followReparsePoints":false},)"
            R"("behavior":{"openOnDoubleClick":true,"confirmBeforeRemove":true},"updatedAt":null},)"
            R"("stats":{"totalItems":0,"untaggedItems":0,"favoriteItems":0,"missingItems":0,"totalTags":0},)"
            R"("indexerStatus":{"state":"idle","activeScanId":null,"pendingChanges":0,"lastReconciledAt":null,)"
            R"("message":null}})");
  EXPECT_EQ(mode_of(fresh.folder()), 0700u);
  EXPECT_EQ(mode_of(fresh.database()), 0600u);
  EXPECT_TRUE(fresh.state.library.is_unlocked());

  // The watcher was brought up (nothing to watch yet); no rescan without roots.
  auto statuses = payloads(fresh.events, events::kWatcherStatusChanged);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["status"]["message"], "Aucune racine à surveiller.");
  EXPECT_TRUE(fresh.events.named(events::kBackgroundError).empty());
}

TEST(InitializeApp, LaterCallsKeepTheOpenConnection) {
  FreshApp fresh;
  ASSERT_TRUE(initialize_app(fresh.app));
  // A temporary table lives only as long as its connection.
  ASSERT_TRUE(fresh.state.library.with_connection([](db::LibraryDatabase& library) -> Status {
    // The tag is a second marker, in the file itself: the later call must count it, so its
    // statistics are read anew and not kept from the first call, which saw none.
    KV_CHECK(library.connection.exec("CREATE TEMP TABLE marker (x); "
                                     "INSERT INTO tags (name, normalized_name, color, created_at, updated_at) "
                                     "VALUES ('Travail', 'travail', '#112233', 1, 1)"));
    return {};
  }));

  auto again = initialize_app(fresh.app);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(again->is_first_run);
  EXPECT_EQ(again->stats.total_tags, 1u);
  EXPECT_TRUE(fresh.state.library.with_connection([](db::LibraryDatabase& library) -> Status {
    // Fails with "no such table" if the second call had closed and reopened the database.
    KV_CHECK(library.connection.exec("SELECT count(*) FROM temp.marker"));
    return {};
  }));
  // The watcher is restarted on every unlocked call.
  EXPECT_EQ(fresh.events.named(events::kWatcherStatusChanged).size(), 2u);
}

TEST(InitializeApp, ExistingLibraryIsNotAFirstRun) {
  FreshApp fresh;
  // Dark differs from the default theme, "system", so the assertion below can only hold if the
  // settings were read from this file.
  fresh.prepare_library(
      "INSERT INTO tags (name, normalized_name, color, created_at, updated_at) "
      "VALUES ('Travail', 'travail', '#112233', 1, 1); UPDATE settings SET theme = 'dark'");
  auto status = initialize_app(fresh.app);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_FALSE(status->is_first_run);
  EXPECT_EQ(status->stats.total_tags, 1u);
  EXPECT_EQ(status->settings.theme, ThemePreference::Dark);
}

TEST(InitializeApp, WhileLockedAnswersSettingsOnlyAndStartsNothing) {
  FreshApp fresh;
  const std::string root = fresh.home.make_dir("photos");
  // Each value is chosen to show up if it leaks or is ignored: a tag would make the statistics
  // non-zero, an enabled root would give the watcher and the rescan work, and English differs from
  // the default French.
  fresh.prepare_library(
      "UPDATE settings SET password_hash = 'stored-hash', language = 'en'; "
      "INSERT INTO tags (name, normalized_name, color, created_at, updated_at) "
      "VALUES ('Travail', 'travail', '#112233', 1, 1); "
      "INSERT INTO watch_roots (path, normalized_path, recursive, enabled, created_at) "
      "VALUES ('" + root + "', '" + root + "', 1, 1, 1)");
  ASSERT_TRUE(fresh.state.indexer_status.lock());
  (*fresh.state.indexer_status.lock())->state = IndexerState::Watching;  // what a real status would hide

  auto status = initialize_app(fresh.app);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->password_configured);
  EXPECT_TRUE(status->is_locked);
  EXPECT_FALSE(status->is_first_run);
  EXPECT_EQ(status->settings.language, Language::En);
  // Equal to a default-constructed value although the library holds one tag: a locked answer
  // carries no counts.
  EXPECT_EQ(status->stats, db::queries::LibraryStats{});
  EXPECT_EQ(status->indexer_status, IndexerStatus{});
  EXPECT_FALSE(fresh.state.library.is_unlocked());
  EXPECT_TRUE(fresh.events.events().empty());
  // The first * opens the result of lock(), the second reads through the guard; what remains is
  // false while no watcher runs.
  EXPECT_FALSE(**fresh.watcher.running.lock());
  EXPECT_FALSE(*fresh.state.is_scan_active());

  // Only initialize_app hands out settings while locked; asking for them by their own command is
  // refused.
  auto settings = get_settings(fresh.state);
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().code, ErrorCode::AuthenticationRequired);
}

TEST(InitializeApp, FailedOpenKeepsNothingAndTheNextCallOpensAgain) {
  FreshApp fresh;
  fs::create_directories(fresh.folder());
  // A valid SQLite file begins with a fixed header string, so 4096 times 'x' cannot be read as a
  // database. The stream is a temporary: it is flushed and closed at the end of this statement,
  // before the command opens the file.
  std::ofstream(fresh.database()) << std::string(4096, 'x');

  auto failed = initialize_app(fresh.app);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::DatabaseCorrupt);
  EXPECT_FALSE(failed.error().recoverable);
  // The error screen still reads the settings: the defaults, as the file
  // holds none that can be read.
  auto refused = get_settings(fresh.state);
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(*refused, Settings{});
  EXPECT_FALSE(*fresh.state.library.is_open());

  // With the unreadable file gone the folder holds no library, so the retry creates one and counts
  // as a first run.
  fs::remove(fresh.database());
  auto opened = initialize_app(fresh.app);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE(opened->is_first_run);
  EXPECT_TRUE(get_settings(fresh.state));
}

// A library the first start could not make holds nothing of the user's: it
// is not left for the next start to refuse as an emptied one.
TEST(InitializeApp, FirstStartOnAFullDiskLeavesNoLibraryAndTheNextStartIsAFirstRun) {
  FreshApp fresh;
  fs::create_directories(fresh.folder());
  // The folder made above serves as the mount point. Being declared after `fresh`, the volume is
  // destroyed before it, and so before the temporary folder it sits in.
  testing::TmpfsMount volume(fresh.folder(), 1 << 20);
  if (!volume.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string filler = testing::fill_volume(fresh.folder());
  // directory_iterator gives entries in no set order, so the names are sorted to make the
  // comparison stable.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(fresh.folder())) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };

  auto failed = initialize_app(fresh.app);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(*fresh.state.library.is_open());
  // The filler is the only entry left: neither the database nor a side file such as a journal may
  // stay behind.
  EXPECT_EQ(names(), std::vector<std::string>{fs::path(filler).filename().string()});

  fs::remove(filler);
  auto opened = initialize_app(fresh.app);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE(opened->is_first_run);
  EXPECT_EQ(opened->database, db::DatabaseStatus{});
}

TEST(InitializeApp, DataFolderThatCannotBeMadeIsAnIoError) {
  FreshApp fresh;
  // A regular file stands where a parent folder is needed, so creating the folder below it fails
  // whatever the user's rights, even for root.
  const std::string blocker = fresh.home.write("blocker", "a file, not a folder");
  auto failed = initialize_app_in(fresh.app, blocker + "/dev.korvane.desktop");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), io_error());
  EXPECT_FALSE(fresh.state.library.lock_slot().value()->database);
}

TEST(InitializeApp, BackgroundFailuresAreReportedAndTheCommandStillAnswers) {
  FreshApp fresh;
  // Only a disabled root: it counts for the start-up rescan, which then
  // finds nothing to scan.
  const std::string root = fresh.home.make_dir("archive");
  fresh.prepare_library(
      "INSERT INTO watch_roots (path, normalized_path, recursive, enabled, created_at) "
      "VALUES ('" + root + "', '" + root + "', 1, 0, 1)");
  // Makes the watcher's start fail, while the disabled root makes the rescan fail: two separate
  // background errors from one command that still succeeds.
  fresh.watcher.running.mark_poisoned();

  auto status = initialize_app(fresh.app);
  ASSERT_TRUE(status) << status.error().message;
  // The command may answer before the second report is in, so the test waits for both before it
  // checks their number and order.
  ASSERT_TRUE(fresh.events.wait_for(events::kBackgroundError, 2, kWait));
  auto errors = payloads(fresh.events, events::kBackgroundError);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0]["operation"], "watcher-startup");
  EXPECT_EQ(errors[0]["error"]["code"], "unknown");
  EXPECT_EQ(errors[1]["operation"], "startup-reconcile");
  EXPECT_EQ(errors[1]["error"]["code"], "validationFailed");
}

// The scan's last step restarts the watcher on the pool: its status comes
// after the summary, and the pool is done with the watcher then.
bool settled_after_scan(const FreshApp& fresh) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    bool completed = false;
    for (const auto& event : fresh.events.events()) {
      // `completed` carries over from event to event, so a status counts only if it comes after
      // the summary. Status, summary gives false; status, summary, status gives true. Each poll
      // starts again from the first event.
      completed = completed || event.name == events::kScanCompleted;
      if (completed && event.name == events::kWatcherStatusChanged) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// With the rescan at start-up on, the command answers while the watches of
// the folders under the roots are still being set up, and the rescan walks
// only once they are all in place, so a change made meanwhile is not lost.
TEST(InitializeApp, TheStartUpRescanWalksOnceEveryFolderIsWatched) {
  // Declared before `fresh` so that it outlives the watcher whose notifiers wait on it.
  testing::GatedNotifier::Gate gate;
  watcher::WatcherOptions options;
  options.notifier_factory = testing::GatedNotifier::factory(gate);
  FreshApp fresh(std::move(options));
  const std::string root = fresh.home.make_dir("documents");
  fresh.home.write("documents/a/b/note.txt", "x");
  fresh.prepare_library(
      "INSERT INTO watch_roots (path, normalized_path, recursive, enabled, created_at) "
      "VALUES ('" + root + "', '" + root + "', 1, 1, 1)");

  auto status = initialize_app(fresh.app);
  ASSERT_TRUE(status) << status.error().message;
  // Leaves time for a rescan that does not wait for the watches to show itself; without the pause
  // the check for no progress events could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard lock(gate.mutex);
    EXPECT_EQ(gate.timed_out, 0) << "the command waited for the watches";
  }
  EXPECT_TRUE(fresh.events.named(events::kScanProgress).empty()) << "the rescan walked before the watches";
  // Up to here the watches were held back; from now on they can be completed, and the rescan
  // behind them can walk.
  gate.open();
  ASSERT_TRUE(fresh.events.wait_for(events::kScanCompleted, 1, kWait));
  EXPECT_TRUE(settled_after_scan(fresh));
  // Taken last, so it is released first at the end of the test, before the FreshApp destructor
  // stops the watcher.
  std::lock_guard lock(gate.mutex);
  EXPECT_EQ(gate.timed_out, 0);
}

// The window's route leaves the watches and the start-up rescan for after
// the first item page: initialize_app answers with nothing watched yet, and
// a file written between the open and the watches is still found, by the
// rescan that walks once they are set up. Without the rescan at start-up
// nothing would find such a file, so the watches come before the answer.
TEST(InitializeApp, TheWindowsWatchesFollowItsFirstPageAndMissNothingWrittenBefore) {
  const std::string first_page =
      R"({"input":{"query":"","scope":{"kind":"all"},"sort":{"field":"name","direction":"asc"},"cursor":null,"limit":100}})";
  // Builds the request of first_page with a search text: search("between") gives
  // "query":"between". The text goes in as it is, so it must not contain characters that JSON
  // would need escaped.
  const auto search = [](const std::string& text) {
    return R"({"input":{"query":")" + text +
           R"(","scope":{"kind":"all"},"sort":{"field":"name","direction":"asc"},"cursor":null,"limit":100}})";
  };
  struct Case {
    bool rescan_on_startup;
    bool watching_at_answer;
  };
  // The two flags are opposites: with the rescan on, nothing is watched at the answer; with it
  // off, the watcher already runs and has sent its one status.
  for (const Case& c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.rescan_on_startup ? "rescan at start-up" : "no rescan at start-up");
    // Built anew for each case, so events and library start empty; it is also torn down by the
    // `continue` below, which restores the environment.
    FreshApp fresh;
    const std::string root = fresh.home.make_dir("documents");
    fresh.home.write("documents/a/b/note.txt", "x");
    fresh.prepare_library("INSERT INTO watch_roots (path, normalized_path, recursive, enabled, created_at) VALUES ('" +
                          root + "', '" + root + "', 1, 1, 1); UPDATE settings SET rescan_on_startup = " +
                          (c.rescan_on_startup ? "1" : "0"));

    const ipc::Answer opened = invoke(fresh.app, "initialize_app", "{}");
    ASSERT_TRUE(opened.ok) << opened.json;
    EXPECT_EQ(static_cast<bool>(**fresh.watcher.running.lock()), c.watching_at_answer);
    EXPECT_EQ(fresh.events.named(events::kWatcherStatusChanged).size(), c.watching_at_answer ? 1u : 0u);
    if (!c.rescan_on_startup) continue;

    // Written after the library was opened and before any watch exists, so no change event can
    // report it; only the rescan can put it in the index.
    fresh.home.write("documents/a/b/between.txt", "written before the watches");
    // This first page sets off the delayed watches and the rescan.
    ASSERT_TRUE(invoke(fresh.app, "query_items", first_page).ok);
    ASSERT_TRUE(fresh.events.wait_for(events::kScanCompleted, 1, kWait));
    ASSERT_TRUE(settled_after_scan(fresh));
    const ipc::Answer found = invoke(fresh.app, "query_items", search("between"));
    ASSERT_TRUE(found.ok) << found.json;
    EXPECT_EQ(json::parse(found.json)["total"], 1) << found.json;
    // Taken once: a later page starts nothing more.
    ASSERT_TRUE(invoke(fresh.app, "query_items", first_page).ok);
    // Gives a second scan time to appear before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fresh.events.named(events::kScanCompleted).size(), 1u);
  }
}

// ---------------------------------------------------------------------------

TEST(UpdateSettings, AnIndexingPartReappliesTheWatcher) {
  struct Case {
    const char* patch;
    bool restarts;
    const char* state;  // of the restart's status
  };
  // What matters is whether the indexing part is present, not whether it changes anything: an
  // empty object, or one with only a null field, restarts the watcher. A null theme or behavior
  // counts as not given. With watchChanges false the restart still happens and reports "paused".
  const Case cases[] = {
      {R"({})", false, nullptr},
      {R"({"theme": null, "behavior": null})", false, nullptr},
      {R"({"behavior": {"confirmBeforeRemove": false}})", false, nullptr},
      {R"({"indexing": {}})", true, "idle"},
      {R"({"indexing": {"watchChanges": null}})", true, "idle"},
      {R"({"indexing": {"watchChanges": false}})", true, "paused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    testing::TestApp app;
    const ipc::Answer answer = invoke(app.handle(), "update_settings", std::string(R"({"input": )") + c.patch + "}");
    ASSERT_TRUE(answer.ok) << answer.json;
    // Even the empty patch stamps the settings, which hold null here until the first update.
    EXPECT_TRUE(json::parse(answer.json)["updatedAt"].is_number_integer());
    auto statuses = payloads(app.events, events::kWatcherStatusChanged);
    ASSERT_EQ(statuses.size(), c.restarts ? 1u : 0u);
    if (c.restarts) {
      EXPECT_EQ(statuses[0]["status"]["state"], c.state);
    }
  }
}

TEST(UpdateSettings, AWatcherThatCannotRestartIsABackgroundErrorAndTheUpdateStands) {
  testing::TestApp app;
  app.watcher.running.mark_poisoned();
  UpdateSettingsInput patch;
  patch.indexing = UpdateIndexingSettingsInput{};
  patch.indexing->include_hidden_files = true;
  auto settings = update_settings(patch, app.handle());
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_TRUE(settings->indexing.include_hidden_files);
  // Read back through a second command, which shows that the change was kept and not merely echoed
  // in the answer.
  EXPECT_TRUE(get_settings(app.state())->indexing.include_hidden_files);
  // Read without waiting: the failed restart must be reported before update_settings returns.
  auto errors = payloads(app.events, events::kBackgroundError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["operation"], "watcher-settings");
  EXPECT_EQ(errors[0]["error"]["code"], "unknown");
}

TEST(UpdateSettings, LockedApplicationIsRefusedAndTheWatcherUntouched) {
  testing::TestApp app;
  app.library.exec("UPDATE settings SET password_hash = 'stored-hash'");
  // The stored hash makes a password configured, and this call puts the session in the locked
  // state.
  app.state().library.set_unlocked(false);
  UpdateSettingsInput patch;
  // An empty indexing part is enough to restart the watcher when an update is accepted, so the
  // empty event list below shows that the refusal comes before any restart.
  patch.indexing = UpdateIndexingSettingsInput{};
  auto refused = update_settings(patch, app.handle());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::AuthenticationRequired);
  EXPECT_TRUE(app.events.events().empty());
}

}  // namespace
}  // namespace korvane::commands
