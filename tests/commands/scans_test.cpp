/*
 * Checks the commands that start scans on real temporary folders and a test library. A starter
 * validates its input and answers with an error or a scan id; the scan itself ends later with a
 * summary event. The tests therefore wait for that event before they compare its counts with the
 * rows. Refusals are checked by what they leave behind: no active scan, no new root or no event,
 * depending on the test. Most tests share a fixture that holds the app, a file tree and row
 * helpers; the one on the data folder sets up an app of its own.
 */
#include "commands/scans.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "backup/backup_files.h"
#include "commands/app.h"
#include "commands/organizer.h"
#include "commands/watch_roots.h"
#include "ipc/dispatcher.h"
#include "support/errors.h"
#include "support/library_fixture.h"
#include "support/library_rows.h"
#include "support/scan_events.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace korvane::commands {
namespace {

using nlohmann::json;
using testing::query_int;
using testing::wait_for_scan_end;

using testing::text_detail;

class ScanCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { app.library.exec("UPDATE settings SET watch_changes = 0"); }

  // Sets the path and recursion only; the other options keep the record's defaults, and tests that
  // need hidden files or a target folder set them on the result.
  records::AddFolderInput folder_input(const std::string& path) {
    records::AddFolderInput input;
    input.path = path;
    input.recursive = true;
    return input;
  }

  std::int64_t count(const std::string& sql) { return query_int(app.library, sql); }
  bool scan_active() { return app.state().is_scan_active().value(); }
  std::size_t root_count() { return watcher::list_watch_roots(app.state()).value().size(); }

  // The order matters: rows is built on app.library, so app has to be declared before it.
  testing::TestApp app;
  testing::TempDir tree;
  testing::LibraryFixture rows{app.library};
};

TEST_F(ScanCommandsTest, AddFilesRefusesBadInputBeforeRegisteringAnything) {
  const std::string good = tree.write("good.txt", "g");
  const std::int64_t folder = rows.virtual_folder("Projets");
  struct Case {
    const char* name;
    records::AddFilesInput input;
    ErrorCode code;
    const char* field;  // "" when the error names none
  };
  const std::vector<Case> cases = {
      {"no path", {{}, std::nullopt}, ErrorCode::ValidationFailed, "paths"},
      {"a NUL byte", {{good, std::string("a\0b", 3)}, std::nullopt}, ErrorCode::ValidationFailed, "paths"},
      {"a relative path last", {{good, "relative.txt"}, std::nullopt}, ErrorCode::ValidationFailed, "path"},
      {"folder id 0", {{good}, 0}, ErrorCode::ValidationFailed, "virtualFolderId"},
      {"unknown folder", {{good}, folder + 100}, ErrorCode::NotFound, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = add_files(c.input, app.handle());
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().code, c.code);
    // text_detail gives an empty text for an error without that detail, which is what the NotFound
    // case expects. An empty list and a NUL are reported on "paths", a relative path on "path".
    EXPECT_EQ(text_detail(started.error(), "field"), c.field);
    EXPECT_FALSE(scan_active());
  }
  EXPECT_EQ(add_files({{}, std::nullopt}, app.handle()).error().message, messages::kNoFileSelected);
  // Covers all the refusals above at once: not one of them sent an event.
  EXPECT_TRUE(app.events.events().empty());
}

TEST_F(ScanCommandsTest, AddFilesWritesEachFileOnceAndFilesItIntoTheTargetFolder) {
  const std::string first = tree.write("docs/first.txt", "1");
  const std::string second = tree.write("docs/second.txt", "2");
  const std::string folder_path = tree.make_dir("docs/sub");
  const std::string missing = tree.join("docs/gone.txt");
  const std::string first_again = tree.join("docs//first.txt");  // the same key as `first`
  const std::int64_t folder = rows.virtual_folder("Projets");

  auto started = add_files({{first, second, folder_path, missing, first_again}, folder}, app.handle());
  ASSERT_TRUE(started.has_value()) << started.error().message;
  // The rows are written after add_files has answered, so no count may be read before the scan has
  // ended.
  const json summary = wait_for_scan_end(app.events);

  EXPECT_EQ(summary["scanId"], started->scan_id);
  // All five paths given are counted, even those that produce no row: 2 added + 2 ignored + 1
  // error = 5 processed.
  EXPECT_EQ(summary["discovered"], 5);
  EXPECT_EQ(summary["processed"], 5);
  EXPECT_EQ(summary["added"], 2);
  EXPECT_EQ(summary["ignored"], 2);  // the folder, and the second spelling of the first file
  EXPECT_EQ(summary["errors"], 1);
  // Counts and issues do not match one to one: the folder is ignored and has an issue, the
  // repeated file is ignored without one, and the missing file is an error with one.
  ASSERT_EQ(summary["issues"].size(), 2u) << summary.dump();
  EXPECT_EQ(summary["issues"][0]["code"], "validationFailed");
  EXPECT_EQ(summary["issues"][0]["displayPath"], folder_path);
  EXPECT_EQ(summary["issues"][0]["message"], watcher::kNotPlainFileMessage);
  EXPECT_EQ(summary["issues"][1]["code"], "itemMissing");
  EXPECT_EQ(summary["issues"][1]["displayPath"], missing);

  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 2);
  // The second spelling of the first file adds neither a row nor a second link to the folder.
  EXPECT_EQ(count("SELECT COUNT(*) FROM item_virtual_folders WHERE folder_id = " + std::to_string(folder)), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE watch_root_id IS NOT NULL"), 0);
  // One missing file is an issue of the scan, not a failure of it, so the indexer must not be left
  // in its error state.
  EXPECT_NE(app.state().indexer_status_snapshot()->state, IndexerState::Error);
}

TEST_F(ScanCommandsTest, AddFolderRefusesWhatIsNotAPlainFolderAndLeavesNoTrace) {
  const std::string target = tree.make_dir("real");
  const std::string link = tree.join("link");
  // The link leads to a folder that is acceptable in itself, so the refusal can only come from the
  // link.
  std::filesystem::create_directory_symlink(target, link);
  const std::string file = tree.write("file.txt", "f");
  struct Case {
    const char* name;
    std::string path;
    ErrorCode code;
    const char* field;
  };
  const std::vector<Case> cases = {
      {"a link to a folder", link, ErrorCode::ValidationFailed, "path"},
      {"a file", file, ErrorCode::ValidationFailed, "path"},
      {"a missing path", tree.join("nowhere"), ErrorCode::Io, ""},
      {"a NUL byte", target + std::string("\0x", 2), ErrorCode::ValidationFailed, "path"},
      {"a relative path", "real", ErrorCode::ValidationFailed, "path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = add_folder(folder_input(c.path), app.handle());
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().code, c.code);
    EXPECT_EQ(text_detail(started.error(), "field"), c.field);
    EXPECT_FALSE(scan_active());
  }
  EXPECT_EQ(add_folder(folder_input(file), app.handle()).error().message, messages::kNotPlainFolder);
  EXPECT_EQ(add_folder(folder_input(tree.join("nowhere")), app.handle()).error().message, korvane::messages::kIo);
  // Neither a stored root nor an event may remain, even for the paths that had to be looked up on
  // disk before they were refused.
  EXPECT_EQ(root_count(), 0u);
  EXPECT_TRUE(app.events.events().empty());
}

TEST_F(ScanCommandsTest, TheDiskTheSystemAndTheProgramsOwnFoldersAreNeverRoots) {
  const std::string data = std::filesystem::path(app.library.db_path()).parent_path().string();
  const std::string own_backups = data + "/backups";
  // Created first, so that the refusal is about where the folder lies and not about a missing
  // path.
  std::filesystem::create_directories(own_backups);
  struct Case {
    const char* name;
    std::string path;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"the whole disk", "/", watcher::kRootIsSystemMessage},
      {"a pseudo file system", "/proc", watcher::kRootIsSystemMessage},
      {"a folder of one", "/sys/kernel", watcher::kRootIsSystemMessage},
      {"the runtime folders", "/run", watcher::kRootIsSystemMessage},
      {"the data folder", data, watcher::kRootInOwnDataMessage},
      {"the backups folder", own_backups, watcher::kRootInOwnDataMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = add_folder(folder_input(c.path), app.handle());
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().code, ErrorCode::PathNotAllowed);
    EXPECT_EQ(started.error().message, c.message);
    EXPECT_EQ(text_detail(started.error(), "field"), "path");
    EXPECT_FALSE(scan_active());
    // add_watch_root is a second way to store a root and has to refuse the same places, otherwise
    // the rule could be passed by through it.
    auto added = add_watch_root({c.path, true}, app.handle());
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().code, ErrorCode::PathNotAllowed);
  }
  EXPECT_EQ(root_count(), 0u);
}

// A home folder added with its hidden files, as a new user would: the
// library, its journals and backups beside it are neither indexed, nor
// added as files, nor moved by a rangement.
TEST(OwnFolders, TheDataFolderIsNeverIndexedNorMovedThroughAHomeRoot) {
  testing::BareApp app;
  testing::TempDir home;
  home.write("docs/rapport 2024.txt", "r");
  // The data folder lies under a hidden folder of the home, so the scan meets it only because
  // include_hidden_files is set below. Without that option the absence of its rows would prove
  // little.
  const std::string data = home.join(".local/share/dev.korvane.desktop");
  ASSERT_TRUE(initialize_app_in(app.handle, data));
  ASSERT_TRUE(backup::create_backup(app.state, std::nullopt));
  const std::string library = data + "/korvane.sqlite3";

  records::AddFolderInput input;
  input.path = home.path();
  input.recursive = true;
  input.include_hidden_files = true;
  ASSERT_TRUE(add_folder(input, app.handle));
  const json summary = wait_for_scan_end(app.events, 1);
  // The library and its write-ahead log are named outright. The command still starts, since the
  // third file is a good one, and the counts below show that no row was made for the other two.
  ASSERT_TRUE(add_files({{library, library + "-wal", home.join("docs/rapport 2024.txt")}, std::nullopt}, app.handle));
  (void)wait_for_scan_end(app.events, 2);

  auto count = [&](const std::string& where) {
    return app.state.library
        .with_connection([&](db::LibraryDatabase& db) -> Result<std::int64_t> {
          auto stmt = KV_TRY(db.connection.prepare_uncached("SELECT COUNT(*) FROM items WHERE " + where));
          // The statement has to be stepped onto its row before a column can be read. COUNT(*)
          // gives one row even when nothing matches.
          KV_CHECK(stmt.step_row());
          return KV_TRY(stmt.int64(0));
        })
        .value();
  };
  EXPECT_EQ(count("path = '" + home.join("docs/rapport 2024.txt") + "'"), 1);
  // The parent of the data folder is indexed, so the walk did get that far and left out the data
  // folder itself.
  EXPECT_EQ(count("path = '" + home.join(".local/share") + "'"), 1);
  // The pattern has no slash before the %, so it covers the row of the data folder as well as
  // those below it.
  EXPECT_EQ(count("path LIKE '" + data + "%'"), 0) << summary.dump();

  // A row that an earlier version or a backup left there: still never moved.
  ASSERT_TRUE(app.state.library.with_connection([&](db::LibraryDatabase& db) -> Status {
    // Selecting from watch_roots inserts one row per root. The home is the only root, so this
    // gives a single row, numbered 900 and attached to that root as if the scan had found it.
    KV_CHECK(db.connection.exec("INSERT INTO items (id, path, normalized_path, parent_path, name, extension, "
                                "item_kind, added_at, watch_root_id) SELECT 900, '" + library + "', '" + library +
                                "', '" + data + "', 'korvane.sqlite3', 'sqlite3', 'file', 1, id FROM watch_roots"));
    return {};
  }));
  // Created after the scans and left empty, so the last check can show that no folder or file was
  // put there.
  const std::string dest = home.make_dir("Rangement");
  const std::int64_t report = app.state.library
                                  .with_connection([&](db::LibraryDatabase& db) -> Result<std::int64_t> {
                                    auto stmt = KV_TRY(db.connection.prepare_uncached(
                                        "SELECT id FROM items WHERE name = 'rapport 2024.txt'"));
                                    KV_CHECK(stmt.step_row());
                                    return KV_TRY(stmt.int64(0));
                                  })
                                  .value();
  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;
    std::string destination;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"the library as a source", {report, 900}, dest, files::messages::kSourceInOwnData},
      {"the data folder as the destination", {report}, data, files::messages::kDestinationInOwnData},
      {"the backups folder as the destination", {report}, data + "/backups", files::messages::kDestinationInOwnData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto executed = execute_organization(app.state, {c.ids, c.destination});
    ASSERT_FALSE(executed);
    EXPECT_EQ(executed.error().code, ErrorCode::PathNotAllowed);
    EXPECT_EQ(executed.error().message, c.message);
  }
  // Checked once after all the cases: the library and the report are still at their places, and no
  // year or category folder was made before a refusal.
  EXPECT_TRUE(std::filesystem::exists(library));
  EXPECT_TRUE(std::filesystem::exists(home.join("docs/rapport 2024.txt")));
  EXPECT_TRUE(std::filesystem::is_empty(dest));
  (void)watcher::stop_watcher(app.watcher);
}

TEST_F(ScanCommandsTest, AddFolderFilesOnlyTheFolderItselfIntoTheTargetFolder) {
  const std::string root = tree.make_dir("photos");
  tree.write("photos/a.jpg", "a");
  tree.write("photos/trip/b.jpg", "b");
  const std::int64_t folder = rows.virtual_folder("Voyages");
  records::AddFolderInput input = folder_input(root);
  input.virtual_folder_id = folder;

  auto started = add_folder(input, app.handle());
  ASSERT_TRUE(started.has_value()) << started.error().message;
  const json summary = wait_for_scan_end(app.events);
  // The root counts as an item: photos, a.jpg, trip and trip/b.jpg make 4.
  EXPECT_EQ(summary["added"], 4);
  EXPECT_EQ(root_count(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM item_virtual_folders"), 1);
  // The join has one row, as the count above shows, so the two queries can be compared as single
  // ids: the item in the virtual folder is the root and not one of its contents.
  EXPECT_EQ(count("SELECT i.id FROM items i JOIN item_virtual_folders f ON f.item_id = i.id"),
            count("SELECT id FROM items WHERE path = '" + root + "'"));
}

TEST_F(ScanCommandsTest, RescanUsesTheSettingsWhereTheFirstScanUsedTheInput) {
  const std::string root = tree.make_dir("opts");
  tree.write("opts/.hidden.txt", "h");
  tree.write("opts/visible.txt", "v");
  records::AddFolderInput input = folder_input(root);
  input.include_hidden_files = true;
  ASSERT_TRUE(add_folder(input, app.handle()).has_value());
  // The folder itself, .hidden.txt and visible.txt make 3, as the input asked for hidden files.
  EXPECT_EQ(wait_for_scan_end(app.events, 1)["added"], 3);

  ASSERT_TRUE(rescan_roots({std::nullopt}, app.handle()).has_value());
  const json rescan = wait_for_scan_end(app.events, 2);
  // The folder and visible.txt are already known, which makes 2 duplicates, while .hidden.txt is
  // now ignored because the option given to add_folder does not carry over to a rescan.
  EXPECT_EQ(rescan["duplicates"], 2);
  EXPECT_EQ(rescan["ignored"], 1);
  // Not seen this time, yet still on disk: it stays as it was.
  EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE status = 'available'"), 3);
}

TEST_F(ScanCommandsTest, AScanInProgressRefusesEveryStarterAfterItsOwnChecks) {
  const std::string stored = tree.make_dir("stored");
  // rescan_roots needs a stored root, or it would answer that there is none to scan and not reach
  // the check for a running scan.
  ASSERT_TRUE(watcher::ensure_watch_root(app.state(), stored, true).has_value());
  const std::string other = tree.make_dir("other");
  const std::string file = tree.write("other/a.txt", "a");
  // Takes the place of a running scan without walking anything, so the scan stays active until the
  // test ends it and the answers do not depend on timing.
  auto running = state::start_scan_job(app.state());
  ASSERT_TRUE(running.has_value());

  std::vector<Result<records::ScanStarted>> answers;
  answers.push_back(add_files({{file}, std::nullopt}, app.handle()));
  answers.push_back(add_folder(folder_input(other), app.handle()));
  answers.push_back(rescan_roots({std::nullopt}, app.handle()));
  for (const auto& answer : answers) {
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, ErrorCode::ScanInProgress);
    // The refusal names the scan that is in the way, not the one that was asked for.
    EXPECT_EQ(text_detail(answer.error(), "scanId"), running->scan_id);
  }
  // The folder was checked but not saved as a root.
  EXPECT_EQ(root_count(), 1u);
  // With the scan still active, a missing path answers Io and not ScanInProgress, so the path is
  // looked at first.
  EXPECT_EQ(add_folder(folder_input(tree.join("nowhere")), app.handle()).error().code, ErrorCode::Io);
  // No job will end this scan, so the test has to do it by hand.
  ASSERT_TRUE(app.state().finish_scan(running->scan_id, ScanEnd::Completed, 0).has_value());
}

TEST_F(ScanCommandsTest, RescanRootsRefusesWhenThereIsNothingToScan) {
  // No list of ids means all the roots, and there are none yet. The two calls below give a list: 0
  // is not a valid id, while 42 is valid but unknown.
  auto none = rescan_roots({std::nullopt}, app.handle());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, messages::kNoActiveRoot);
  EXPECT_FALSE(none.error().context.has_value());
  EXPECT_EQ(rescan_roots({std::vector<std::int64_t>{0}}, app.handle()).error().code, ErrorCode::ValidationFailed);
  EXPECT_EQ(rescan_roots({std::vector<std::int64_t>{42}}, app.handle()).error().code, ErrorCode::NotFound);
  EXPECT_FALSE(scan_active());

  // From here the library is locked. The same call that answered kNoActiveRoot above now asks for
  // authentication, so the lock is checked before the roots are looked up.
  app.library.exec("UPDATE settings SET password_hash = 'stored-hash'");
  app.state().library.set_unlocked(false);
  EXPECT_EQ(rescan_roots({std::nullopt}, app.handle()).error().code, ErrorCode::AuthenticationRequired);
  EXPECT_EQ(add_folder(folder_input(tree.make_dir("locked")), app.handle()).error().code,
            ErrorCode::AuthenticationRequired);
  // The fixture's own query still works with the library locked, and shows that the refused folder
  // was not stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM watch_roots"), 0);
}

TEST_F(ScanCommandsTest, DispatcherRunsAddFolderAsynchronously) {
  const std::string root = tree.make_dir("async");
  tree.write("async/a.txt", "a");
  auto dispatcher = ipc::make_dispatcher(app.handle());
  std::promise<ipc::Answer> answered;
  const json args = {{"input",
                      {{"path", root},
                       {"virtualFolderId", nullptr},
                       {"recursive", true},
                       {"includeHiddenFiles", false},
                       {"includeSystemFiles", false},
                       {"followReparsePoints", false}}}};
  ASSERT_TRUE(dispatcher->invoke("add_folder", args.dump(), [&](ipc::Answer a) { answered.set_value(a); }));
  auto future = answered.get_future();
  // The wait has a limit, so a command that does not answer fails the test instead of blocking it.
  // An answer that came before get_future() is not lost, as the promise keeps it.
  ASSERT_EQ(future.wait_for(testing::kScanTimeout), std::future_status::ready);
  const ipc::Answer answer = future.get();
  ASSERT_TRUE(answer.ok) << answer.json;
  const json summary = wait_for_scan_end(app.events);
  // The answer holds the scan id and the summary arrives as an event; the id is what ties the two
  // together.
  EXPECT_EQ(json::parse(answer.json)["scanId"], summary["scanId"]);
  EXPECT_EQ(summary["added"], 2);

  // A promise can be fulfilled only once, so the second command needs its own.
  std::promise<ipc::Answer> listed;
  ASSERT_TRUE(dispatcher->invoke("list_watch_roots", "{}", [&](ipc::Answer a) { listed.set_value(a); }));
  const json roots = json::parse(listed.get_future().get().json);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0]["displayPath"], root);
}

}  // namespace
}  // namespace korvane::commands
