/*
 * Exercises the maintenance commands: index rebuild, folder opening, backup and restore. Guard
 * tests run each command on an uninitialised and on a locked application; the others call the
 * commands directly and inspect the recorded launcher calls, the emitted events or the database
 * file itself. The large restore test sends a generated library through one application's backup
 * and another's restore, then compares both files with plain SQLite reads, so the program's own
 * queries play no part in the verdict.
 */
#include "commands/backup.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "commands/app.h"
#include "db/database_files.h"
#include "db/library_database.h"
#include "library_generator.h"

#include "support/backup_files.h"
#include "support/errors.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "watcher/watcher_service.h"

namespace korvane::commands {
namespace {

using testing::BareApp;

using testing::error_of;

// Puts commands with different result types behind one signature by reducing each to its error, if
// any. The restore path need not exist: the guard has to answer first, or the code would differ
// from the one expected.
const std::vector<std::pair<const char*, std::function<std::optional<AppError>(app::AppHandle&)>>>& guarded() {
  static const std::vector<std::pair<const char*, std::function<std::optional<AppError>(app::AppHandle&)>>> bodies = {
      {"rebuild_index", [](app::AppHandle& a) { return error_of(rebuild_index_blocking(a)); }},
      {"open_data_directory", [](app::AppHandle& a) { return error_of(open_data_directory_blocking(a)); }},
      {"create_backup", [](app::AppHandle& a) { return error_of(create_backup_blocking({std::nullopt}, a)); }},
      {"restore_backup", [](app::AppHandle& a) { return error_of(restore_backup_blocking({"/nowhere"}, a)); }},
  };
  return bodies;
}

TEST(MaintenanceGuards, RefuseBeforeInitialisationAndWhileLocked) {
  for (const auto& [name, body] : guarded()) {
    SCOPED_TRACE(name);
    BareApp bare;
    auto before = body(bare.handle);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->code, ErrorCode::AppNotInitialized);

    testing::TestApp app;
    // No password is checked in this test; the row only has to hold one. Writing it does not lock
    // the application, so the flag is lowered separately on the next line.
    app.library.exec("UPDATE settings SET password_hash = '$argon2id$x' WHERE id = 1");
    app.state().library.set_unlocked(false);
    auto locked = body(app.handle());
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->code, ErrorCode::AuthenticationRequired);
    // Matters for open_data_directory: the refusal must come before the launcher is asked to open
    // anything.
    EXPECT_TRUE(app.launcher.calls().empty());
  }
}

TEST(RebuildIndex, AnswersAFreshIdThatNamesNoScan) {
  testing::TestApp app;
  auto first = rebuild_index_blocking(app.handle());
  auto second = rebuild_index_blocking(app.handle());
  ASSERT_TRUE(first && second);
  // The prefix "maintenance-" takes 12 of the 48 characters, leaving 36 for the part that makes
  // two ids differ.
  EXPECT_EQ(first->scan_id.size(), 48u);
  EXPECT_EQ(first->scan_id.rfind("maintenance-", 0), 0u);
  EXPECT_NE(first->scan_id, second->scan_id);
  EXPECT_FALSE(*app.state().is_scan_active());
  EXPECT_TRUE(app.events.events().empty());

  // With a scan marked active the same call is refused, so the two successes above depended on no
  // scan running.
  ASSERT_TRUE(app.state().begin_scan("running"));
  auto refused = rebuild_index_blocking(app.handle());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::ValidationFailed);
  EXPECT_EQ(refused.error().message, "Attends la fin du scan avant de reconstruire l’index.");
}

TEST(OpenFolders, DataFolderAndRepositoryGoToTheLauncher) {
  testing::TestApp app;
  ASSERT_TRUE(open_data_directory_blocking(app.handle()));
  BareApp bare;  // the project page needs no library
  ASSERT_TRUE(open_repository_blocking(bare.handle, "https://example.org/korvane"));
  EXPECT_EQ(app.launcher.calls(),
            (std::vector<platform::RecordingLauncher::Call>{{"open", app.library.dir().path()}}));
  EXPECT_EQ(bare.launcher.calls(),
            (std::vector<platform::RecordingLauncher::Call>{{"openUri", "https://example.org/korvane"}}));

  app.launcher.fail_calls(true);
  bare.launcher.fail_calls(true);
  // Both commands run while the list is built, before the first check. A launcher failure reaches
  // the user as the same general message from either one.
  for (const Status& refused : {open_data_directory_blocking(app.handle()),
                                open_repository_blocking(bare.handle, "https://example.org/korvane")}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::Io);
    EXPECT_EQ(refused.error().message, "L’opération locale n’a pas pu être effectuée.");
  }
}

// The restore took effect: the front end must hear success to reload the
// restored library, and hears of the watcher as a background failure.
TEST(RestoreCommand, WatcherFailureAfterTheSwapIsABackgroundError) {
  testing::TestApp app;
  testing::TempDir scratch;
  const std::string chosen = testing::write_marked_backup(scratch.join("b.korvane-backup"), "restored");
  // The hook is called with the restore's steps and may fail one of them. Failing RestartWatcher
  // leaves the earlier steps, the file swap among them, to succeed.
  auto result = restore_backup_blocking({chosen}, app.handle(), [](backup::RestoreStep step) -> Status {
    if (step == backup::RestoreStep::RestartWatcher) return io_error();
    return {};
  });
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->restored);
  auto reported = app.events.named(events::kBackgroundError);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].payload.find("\"operation\":\"watcher-after-restore\""), std::string::npos);
  EXPECT_NE(reported[0].payload.find("\"code\":\"io\""), std::string::npos);
  // Read from the file on disk: the backup's marker is the one there, so the swap did happen.
  EXPECT_EQ(*testing::read_markers(app.library.db_path()), std::vector<std::string>{"restored"});
}

// Every row of a table as one text (the columns named, in id order), read
// outside the program.
std::vector<std::string> table_rows(const std::string& path, const std::string& columns, const std::string& table) {
  sqlite3* raw = nullptr;
  std::vector<std::string> rows;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  // Ordering by columns 1 and 2 means callers must name at least two, hence the filler 0 beside
  // COUNT(*) below. The table argument may also carry a WHERE clause.
  const std::string sql = "SELECT " + columns + " FROM " + table + " ORDER BY 1, 2";
  EXPECT_EQ(sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
  // After a failed prepare the statement is null: the loop is skipped and an empty list returned,
  // with the failure already recorded.
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int k = 0; k < sqlite3_column_count(stmt); ++k) {
      const auto* text = sqlite3_column_text(stmt, k);
      // A null is spelled out to tell it from an empty text, and the bar after each value keeps
      // columns apart: "a", "bc" gives "a|bc|" while "ab", "c" gives "ab|c|".
      row += text == nullptr ? "<null>" : reinterpret_cast<const char*>(text);
      row += '|';
    }
    rows.push_back(std::move(row));
  }
  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // one.
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  return rows;
}

// A library of some size through the real commands: backed up, then
// restored over another, every row of it back as the generator wrote it (the
// roots, missing on this machine, stay disabled and their items offline).
TEST(RestoreCommand, AGeneratedLibraryOfThirtyThousandItemsComesBackRowForRow) {
  testing::TempDir made;
  const std::string generated = made.join("korvane.sqlite3");
  {
    auto opened = db::open_database(generated);
    ASSERT_TRUE(opened) << opened.error().message;
    bench::LibraryShape shape;
    shape.items = 30000;
    ASSERT_TRUE(bench::generate_library(opened->database.connection, shape));
    // Closed before the source application opens the same file; that file also serves later as the
    // expected content.
    ASSERT_TRUE(db::close_database(opened->database));
  }
  testing::TempDir elsewhere;
  const std::string chosen = elsewhere.join("generated.korvane-backup");
  {
    BareApp source;
    ASSERT_TRUE(initialize_app_in(source.handle, made.path()));
    (void)watcher::stop_watcher(source.watcher);
    auto written = create_backup_blocking({chosen}, source.handle);
    ASSERT_TRUE(written) << written.error().message;
  }
  // The columns leave out items.status and watch_roots.enabled, which a restore changes when the
  // roots are missing. Those two are checked on their own after the loop.
  const std::pair<const char*, const char*> tables[] = {
      {"items", "id, path, normalized_path, parent_path, name, extension, item_kind, size_bytes, modified_at, "
                "added_at, is_favorite, watch_root_id, stable_key"},
      {"watch_roots", "id, path, normalized_path, recursive"},
      {"tags", "id, name, normalized_name, color, icon"},
      {"item_tags", "item_id, tag_id, created_at"},
      {"virtual_folders", "id, parent_id, name, normalized_name, color, is_pinned"},
      {"item_virtual_folders", "item_id, folder_id, assigned_at"},
  };

  testing::TestApp app;
  // Gives the target library a tag of its own. It must be gone afterwards, since the tags have to
  // equal the generated ones exactly.
  testing::insert_marker(app.library.connection(), "live");
  auto restored = restore_backup_blocking({chosen}, app.handle());
  ASSERT_TRUE(restored) << restored.error().message;
  for (const auto& [table, columns] : tables) {
    SCOPED_TRACE(table);
    const auto expected = table_rows(generated, columns, table);
    // Two empty lists would compare equal and prove nothing, so each table must hold rows.
    EXPECT_GT(expected.size(), 0u);
    EXPECT_EQ(table_rows(app.library.db_path(), columns, table), expected);
  }
  // Counts the exceptions: no item under a root may have another status. "0|0|" is the count
  // followed by the filler column.
  EXPECT_EQ(table_rows(app.library.db_path(), "COUNT(*), 0",
                       "items WHERE watch_root_id IS NOT NULL AND status <> 'volume_offline'"),
            std::vector<std::string>{"0|0|"});
  EXPECT_EQ(table_rows(app.library.db_path(), "COUNT(*), 0", "watch_roots WHERE enabled = 1"),
            std::vector<std::string>{"0|0|"});
}

}  // namespace
}  // namespace korvane::commands
