// Libraries left damaged by the disk or by hand, opened through the program's
// own start (initialize_app) and then replaced by a good backup.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "backup/backup_files.h"
#include "commands/app.h"
#include "commands/backup.h"
#include "db/library_database.h"
#include "db/library_file.h"
#include "ipc/dispatcher.h"
#include "support/backup_files.h"
#include "support/test_app.h"

namespace korvane::commands {
namespace {

namespace fs = std::filesystem;
using testing::exists;
using testing::files_named;
using testing::read_bytes;
using testing::write_bytes;

// Enough rows to spread the items table and its name index over several leaf pages; page_of needs
// at least two of them.
constexpr int kItems = 400;
// Must equal the page size of the library files, because garble_page turns page numbers into byte
// offsets with it.
constexpr std::size_t kPageSize = 4096;

// Throws because the helpers that use it return values, where a fatal gtest assertion cannot be
// used. The exception ends the test and is reported as its failure.
void must(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

void run_sql(db::Connection& connection, const std::string& sql) {
  auto done = connection.exec(sql);
  must(done.has_value(), sql + ": " + (done ? "" : done.error().detail));
}

// SQL run outside the program's open path, as another program would.
void run_raw(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  must(sqlite3_open(path.c_str(), &raw) == SQLITE_OK, "open " + path);
  // Several statements may be given at once, separated by semicolons; some callers damage the
  // version and change the settings in one go.
  must(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, sql);
  // As the last connection to close, this one folds its journal in, so the change is in the main
  // file when a test reads its bytes.
  sqlite3_close(raw);
}

// Writes one tag and kItems items, all carrying the marker. The tag tells which library a test is
// looking at; the marker in the paths keeps items of successive sessions apart. Item 7 of "mine"
// gets the path '/r/mine/7' and the name 'name-7-mine'.
void add_rows(db::Connection& connection, const std::string& marker) {
  testing::insert_marker(connection, marker);
  run_sql(connection,
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kItems) +
              ") INSERT INTO items (path, normalized_path, parent_path, name, item_kind, added_at) "
              "SELECT '/r/" + marker + "/' || i, '/r/" + marker + "/' || i, '/r', 'name-' || i || '-" + marker +
              "', 'file', 1 FROM n");
}

// A session of the program on the library at `path`: its rows written, then
// either closed (the journal folded in) or "killed": the journal it leaves
// is answered and the connection dropped without folding it in.
std::string session(const std::string& path, const std::string& marker, bool killed) {
  // Also creates the library when nothing is at the path yet, which is how the tests make theirs.
  // On an existing one it adds a second marker and another kItems items.
  auto opened = db::open_database(path);
  must(opened.has_value(), "open " + path + ": " + (opened ? "" : opened.error().message));
  add_rows(opened->database.connection, marker);
  std::string journal;
  if (killed) {
    // Taken while the connection is open and its rows are still in the journal. Callers put these
    // bytes back beside a library to stage the damage they want; a session that is not killed
    // answers an empty string.
    journal = read_bytes(path + "-wal");
    db::fold_journal_on_close(opened->database.connection, false);
  }
  must(opened->database.connection.close().has_value(), "close");
  return journal;
}

// Finds the second page of the given type belonging to a table or index, through SQLite's dbstat
// table, so SQLite must be built with it. An object with fewer than two such pages makes must
// throw.
std::int64_t page_of(const std::string& path, const std::string& object, const char* type) {
  sqlite3* raw = nullptr;
  must(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "open");
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = "SELECT pageno FROM dbstat WHERE name = '" + object + "' AND pagetype = '" + type +
                          "' ORDER BY pageno LIMIT 1 OFFSET 1";
  must(sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK, sql);
  must(sqlite3_step(stmt) == SQLITE_ROW, sql);
  const std::int64_t page = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  return page;
}

// Replaces bytes in place, so the file keeps its length as long as the range lies inside it; past
// the end it would grow. The library must be closed, since the whole file is read and written
// back.
void overwrite(const std::string& path, std::size_t offset, const std::string& bytes) {
  std::string content = read_bytes(path);
  content.replace(offset, bytes.size(), bytes);
  write_bytes(path, content);
}

void garble_page(const std::string& path, std::int64_t page) {
  // Pages count from 1. Page 3 starts at 4096 * 2 = 8192, so bytes 8292 to 10291 are overwritten.
  // The first 100 bytes stay, page header included, and the damage does not reach page 4.
  overwrite(path, kPageSize * static_cast<std::size_t>(page - 1) + 100, std::string(2000, '\x5a'));
}

std::vector<std::string> live_tags(state::AppState& state) {
  auto names = state.library.with_connection([](db::LibraryDatabase& library) -> Result<std::vector<std::string>> {
    auto stmt = KV_TRY(library.connection.prepare_uncached("SELECT name FROM tags ORDER BY id"));
    std::vector<std::string> out;
    while (KV_TRY(stmt.step())) out.push_back(KV_TRY(stmt.text(0)));
    return out;
  });
  // A failed read becomes a single entry holding the message in angle brackets, so the comparison
  // in the test fails and shows why.
  if (!names) return {"<" + names.error().message + ">"};
  return *names;
}

// What a refused open may move: nothing, the empty library file (to a ".empty-" name) or the
// foreign journal (to a "-wal.foreign-" name).
enum class Kept { Nothing, EmptyFile, Journal };

// One kind of damage with the refusal it must lead to. The damage runs on a closed library that
// holds the "mine" session.
struct Case {
  const char* name;
  // Damages the library at `path` (made by the test, closed); `scratch` is a
  // folder of its own for other libraries.
  std::function<void(const std::string& path, const std::string& scratch)> damage;
  ErrorCode code;
  std::string_view message;  // empty: not checked
  Kept kept = Kept::Nothing;
};

// Each row damages one layer. "Not a library..." is 16 bytes long, exactly the header string it
// replaces. Bytes 18 and 19 are the format's write and read versions, for which SQLite defines 1
// and 2, so 3 is unknown. The last three rows leave the file itself sound and put beside it a
// journal that was not written for its present content.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"zero length", [](const std::string& path, const std::string&) { write_bytes(path, ""); },
       ErrorCode::DatabaseCorrupt, db::messages::kLibraryEmpty, Kept::EmptyFile},
      {"truncated",
       [](const std::string& path, const std::string&) {
         // The first half keeps the header, so the file still looks like a library but lacks many
         // of its pages. The message is left unchecked for this row.
         std::string bytes = read_bytes(path);
         bytes.resize(bytes.size() / 2);
         write_bytes(path, bytes);
       },
       ErrorCode::DatabaseCorrupt, {}},
      {"a row page garbled",
       [](const std::string& path, const std::string&) { garble_page(path, page_of(path, "items", "leaf")); },
       ErrorCode::DatabaseCorrupt, korvane::messages::kDatabaseCorrupt},
      {"not a SQLite header",
       [](const std::string& path, const std::string&) { overwrite(path, 0, "Not a library..."); },
       ErrorCode::DatabaseCorrupt, db::messages::kNotALibrary},
      {"unsupported file format number",
       [](const std::string& path, const std::string&) { overwrite(path, 18, "\x03\x03"); },
       ErrorCode::DatabaseUnavailable, db::messages::kUnsupportedFormat},
      {"damaged version",
       [](const std::string& path, const std::string&) { run_raw(path, "PRAGMA user_version = -1"); },
       ErrorCode::MigrationFailed, db::messages::kVersionDamaged},
      {"another program's identifier",
       [](const std::string& path, const std::string&) { run_raw(path, "PRAGMA application_id = 1234"); },
       ErrorCode::MigrationFailed, db::messages::kNotALibrary},
      {"another library's journal",
       [](const std::string& path, const std::string& scratch) {
         const std::string other = scratch + "/other.sqlite3";
         // The other library is made and closed first, then opened again and killed, so the
         // journal comes from a file with a history of its own.
         session(other, "other", false);
         write_bytes(path + "-wal", session(other, "other-later", true));
       },
       ErrorCode::DatabaseUnavailable, db::messages::kForeignJournal, Kept::Journal},
      {"an earlier session's journal",
       [](const std::string& path, const std::string&) {
         // The killed session's journal is saved; the next session takes it in, adds its own rows
         // and closes cleanly. Putting the saved bytes back then offers the file a journal it has
         // already moved past.
         const std::string earlier = session(path, "earlier", true);
         session(path, "later", false);
         write_bytes(path + "-wal", earlier);
       },
       ErrorCode::DatabaseUnavailable, db::messages::kForeignJournal, Kept::Journal},
      {"a backup copied over it beside its journal",
       [](const std::string& path, const std::string& scratch) {
         auto opened = db::open_database(path);
         must(opened.has_value(), "open");
         const std::string copy = scratch + "/copy.korvane-backup";
         must(backup::create_backup_file(opened->database, path, copy).has_value(), "backup");
         must(opened->database.connection.close().has_value(), "close");
         // This journal continues the library as it stood after the backup was made. The file is
         // then replaced by the copy, so the journal's pages no longer follow from the content
         // beneath them.
         const std::string journal = session(path, "after the backup", true);
         write_bytes(path, read_bytes(copy));
         write_bytes(path + "-wal", journal);
       },
       ErrorCode::DatabaseUnavailable, db::messages::kForeignJournal, Kept::Journal},
  };
  return table;
}

TEST(DamagedLibrary, IsRefusedUntouchedThenAGoodBackupReplacesIt) {
  testing::TempDir elsewhere;
  // One backup serves all the cases; restoring reads it and must leave it usable for the next.
  const std::string good = testing::write_marked_backup(elsewhere.join("good.korvane-backup"), "from the backup");
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Fresh folders for each case, since files set aside are counted by name and leftovers from an
    // earlier case would be counted too.
    testing::TempDir home;
    testing::TempDir scratch;
    const std::string folder = home.join("dev.korvane.desktop");
    fs::create_directories(folder);
    const std::string path = folder + "/korvane.sqlite3";
    session(path, "mine", false);
    c.damage(path, scratch.path());
    // Taken after the damage and before the open: this is the state that a refusal must not alter.
    const std::string file_before = read_bytes(path);
    const bool had_journal = exists(path + "-wal");
    const std::string journal_before = had_journal ? read_bytes(path + "-wal") : "";

    testing::BareApp app;
    auto refused = initialize_app_in(app.handle, folder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code) << refused.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(refused.error().message, c.message);
    }
    // The error carries the paths a user needs to act on it, whichever way the library was
    // damaged.
    EXPECT_EQ(std::get<std::string>(*refused.error().detail("databasePath")), path);
    EXPECT_EQ(std::get<std::string>(*refused.error().detail("backupsFolder")), folder + "/backups");

    // Nothing written: the file and its journal as they were, or set aside whole.
    switch (c.kept) {
      case Kept::Nothing:
        EXPECT_EQ(read_bytes(path), file_before);
        // Compared both ways: the open may neither remove a journal that was there nor leave a new
        // one.
        EXPECT_EQ(exists(path + "-wal"), had_journal);
        if (had_journal) {
          EXPECT_EQ(read_bytes(path + "-wal"), journal_before);
        }
        break;
      case Kept::EmptyFile: {
        EXPECT_FALSE(exists(path)) << "no empty library built in its place";
        const auto aside = files_named(folder, "korvane.sqlite3.empty-");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_bytes(aside[0]), "");
        EXPECT_EQ(std::get<std::string>(*refused.error().detail("setAsidePath")), aside[0]);
        break;
      }
      case Kept::Journal: {
        EXPECT_EQ(read_bytes(path), file_before);
        EXPECT_FALSE(exists(path + "-wal"));
        const auto aside = files_named(folder, "korvane.sqlite3-wal.foreign-");
        ASSERT_EQ(aside.size(), 1u);
        // The journal may hold the only copy of someone's changes, so it has to be moved with its
        // content intact.
        EXPECT_EQ(read_bytes(aside[0]), journal_before);
        EXPECT_EQ(std::get<std::string>(*refused.error().detail("journalPath")), aside[0]);
        break;
      }
    }
    EXPECT_FALSE(*app.state.library.is_open());
    EXPECT_TRUE(get_settings(app.state)) << "the error screen reads the settings";
    // A refused start still makes the data folder known. Without any start this command answers
    // AppNotInitialized.
    ASSERT_TRUE(open_data_directory_blocking(app.handle));
    EXPECT_EQ(app.launcher.calls(), (std::vector<platform::RecordingLauncher::Call>{{"open", folder}}));

    // Read again because the refusal may have moved the file or its journal. What is at the path
    // now is what the restore has to keep.
    const std::string refused_bytes = exists(path) ? read_bytes(path) : "";
    const bool refused_present = exists(path);
    // The optional keeps "no journal" apart from an empty one.
    const std::optional<std::string> refused_journal =
        exists(path + "-wal") ? std::optional<std::string>(read_bytes(path + "-wal")) : std::nullopt;
    auto restored = restore_backup_blocking({good}, app.handle);
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(live_tags(app.state), std::vector<std::string>{"from the backup"});
    // After the zero-length case nothing is left at the path, so the restore has no refused
    // library to keep.
    if (refused_present) {
      auto kept = files_named(folder, "korvane.sqlite3.refused-");
      // A kept journal has the same prefix as the library it belongs to; it is dropped here so
      // that the count is of libraries.
      std::erase_if(kept, [](const std::string& name) { return name.ends_with("-wal"); });
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(read_bytes(kept[0]), refused_bytes) << "kept as it was, never checked";
      // The kept file takes the place of a safety backup, so the answer must point the user to it.
      EXPECT_EQ(restored->safety_backup_path, kept[0]);
      if (refused_journal) {
        EXPECT_EQ(read_bytes(kept[0] + "-wal"), *refused_journal) << "with its journal";
      }
    }
    // A later start must open the restored library normally and still report that it came from a
    // backup.
    auto reopened = initialize_app_in(app.handle, folder);
    ASSERT_TRUE(reopened) << reopened.error().message;
    EXPECT_TRUE(reopened->database.recovered_from_backup);
    (void)watcher::stop_watcher(app.watcher);
  }
}

// A restore over a refused library killed at any step, then the next start
// and a restore run to its end: the refused file is kept under one name of
// its own, never two, whatever step the kill met.
TEST(DamagedLibrary, ARestoreOverARefusedLibraryKilledAtAnyStepKeepsItUnderOneNameOnly) {
  testing::TempDir elsewhere;
  const std::string good = testing::write_marked_backup(elsewhere.join("good.korvane-backup"), "from the backup");
  // Differs from the child's other exit codes: 0 for a finished restore, 1 for a failed one and 2
  // for a library that opened when it should have been refused.
  constexpr int kKilled = 42;
  for (int k = 0; k < backup::kRestoreStepCount; ++k) {
    SCOPED_TRACE("killed before step " + std::to_string(k));
    testing::TempDir home;
    const std::string folder = home.join("data");
    fs::create_directories(folder);
    const std::string path = folder + "/korvane.sqlite3";
    session(path, "mine", false);
    // Makes the library refused while its pages stay readable, a damage that is the same at each
    // step tried.
    run_raw(path, "PRAGMA application_id = 1234");
    const std::string refused_bytes = read_bytes(path);

    // The kill has to end a whole process, so the restore runs in a child and the parent then
    // examines the folder it left.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int code = 1;
      {
        // The inner scope lets the application shut down properly when the restore reaches its
        // end, because _exit runs no destructors.
        testing::BareApp app;
        if (initialize_app_in(app.handle, folder)) ::_exit(2);
        auto done = restore_backup_blocking({good}, app.handle, [k](backup::RestoreStep step) -> Status {
          // Leaves at once, with no destructor, flush or exit handler run, so the folder stays as
          // a kill at this point would leave it.
          if (static_cast<int>(step) == k) ::_exit(kKilled);
          return {};
        });
        code = done ? 0 : 1;
      }
      ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has crashed and did not stop at the chosen step.
    ASSERT_TRUE(WIFEXITED(status));
    // The restore may end before a step it never passes (a refused library
    // is not closed, nor copied): then it ran to its end.
    ASSERT_TRUE(WEXITSTATUS(status) == kKilled || WEXITSTATUS(status) == 0) << WEXITSTATUS(status);

    testing::BareApp app;
    // A kill late in the restore may leave the new library in place, and this start opens it.
    // After an earlier one the start is refused again and a second restore does the work.
    if (!initialize_app_in(app.handle, folder)) {
      auto restored = restore_backup_blocking({good}, app.handle);
      ASSERT_TRUE(restored) << restored.error().message;
    }
    EXPECT_EQ(live_tags(app.state), std::vector<std::string>{"from the backup"});
    auto kept = files_named(folder, "korvane.sqlite3.refused-");
    std::erase_if(kept, [](const std::string& name) { return name.ends_with("-wal"); });
    // When two restores ran, the second must go on with the name chosen by the first. Two names
    // here would mean the refused library was kept twice.
    ASSERT_EQ(kept.size(), 1u) << "one name, not one per attempt";
    // The bytes must be those from before the first attempt, so neither the kill nor the second
    // run changed the kept file.
    EXPECT_EQ(read_bytes(kept[0]), refused_bytes);
    (void)watcher::stop_watcher(app.watcher);
  }
}

// The journal set aside, the next start opens the library as its file holds it.
TEST(DamagedLibrary, AForeignJournalSetAsideLeavesTheLibraryToOpenAgain) {
  testing::TempDir home;
  const std::string folder = home.join("data");
  fs::create_directories(folder);
  const std::string path = folder + "/korvane.sqlite3";
  session(path, "mine", false);
  session(home.join("other.sqlite3"), "other", false);
  // The second session on the other library is killed, so its journal holds rows that must not
  // reach this one.
  write_bytes(path + "-wal", session(home.join("other.sqlite3"), "other-later", true));

  testing::BareApp app;
  auto refused = initialize_app_in(app.handle, folder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, db::messages::kForeignJournal);
  // The same call now succeeds with nothing done in between, because the refusal itself moved the
  // journal away.
  auto opened = initialize_app_in(app.handle, folder);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_FALSE(opened->is_first_run);
  EXPECT_EQ(live_tags(app.state), std::vector<std::string>{"mine"});
  // Exactly the 400 items of "mine": nothing was lost from the file and nothing came in from the
  // other library's journal.
  EXPECT_EQ(opened->stats.total_items, static_cast<std::uint64_t>(kItems));
  (void)watcher::stop_watcher(app.watcher);
}

// The library's own journal after a killed run is the common case: applied.
TEST(DamagedLibrary, TheLibrarysOwnJournalIsApplied) {
  testing::TempDir home;
  const std::string path = home.join("korvane.sqlite3");
  session(path, "first", false);
  // The file holds "first" and this journal holds "second", so the count of tags tells whether the
  // journal was read.
  const std::string journal = session(path, "second", true);
  ASSERT_FALSE(journal.empty());
  write_bytes(path + "-wal", journal);
  auto opened = db::open_database(path, false);
  ASSERT_TRUE(opened) << opened.error().message;
  auto count = opened->database.connection.prepare_uncached("SELECT COUNT(*) FROM tags");
  ASSERT_TRUE(count && count->step_row());
  // Two tags: one from the file and one from the journal. A journal ignored or set aside would
  // give 1.
  EXPECT_EQ(*count->int64(0), 2);
}

// A library accepted at open (its quick check passes) whose full check
// fails cannot be backed up, but the restore's safety copy is a plain copy
// of its pages: the restore goes on, and the previous rows are all in it.
TEST(DamagedLibrary, ALibraryThatFailsItsFullCheckIsCopiedWholeByTheRestore) {
  testing::TempDir elsewhere;
  const std::string good = testing::write_marked_backup(elsewhere.join("good.korvane-backup"), "from the backup");
  testing::TempDir home;
  const std::string path = home.join("korvane.sqlite3");
  session(path, "mine", false);
  run_raw(path, "PRAGMA ignore_check_constraints = 1; UPDATE items SET item_kind = 'bogus' WHERE id = 1;");
  testing::BareApp app;
  auto opened = initialize_app_in(app.handle, home.path());
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_FALSE(backup::create_backup(app.state, std::nullopt)) << "the full check fails";
  auto restored = restore_backup_blocking({good}, app.handle);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(live_tags(app.state), std::vector<std::string>{"from the backup"});
  // The library was open when the restore began, so it is not set aside as a damaged one; its copy
  // goes to the backups folder, checked below.
  EXPECT_TRUE(files_named(home.path(), "korvane.sqlite3.damaged-").empty());
  ASSERT_TRUE(restored->safety_backup_path);
  EXPECT_EQ(std::filesystem::path(*restored->safety_backup_path).parent_path().filename(), "backups");
  auto rows = testing::read_markers(*restored->safety_backup_path);
  ASSERT_TRUE(rows) << "copied whole, its journal folded in";
  EXPECT_EQ(*rows, std::vector<std::string>{"mine"});
  // Reads the copy with plain SQLite, so that no check or repair of the program stands between the
  // test and the stored value. A failed read gives an empty string, which does not match.
  auto item_kind = [&] {
    sqlite3* raw = nullptr;
    std::string kind;
    if (sqlite3_open_v2(restored->safety_backup_path->c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(raw, "SELECT item_kind FROM items WHERE id = 1", -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW)
        kind = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      sqlite3_finalize(stmt);
    }
    // Closed even when the open failed, since SQLite may hand out a connection to be released in
    // that case too.
    sqlite3_close(raw);
    return kind;
  };
  EXPECT_EQ(item_kind(), "bogus") << "the pages as they stood";
  (void)watcher::stop_watcher(app.watcher);
}

// Damage to an index only: the start rebuilds the library from its rows,
// says so in its status, keeps the damaged file beside and opens it.
TEST(DamagedLibrary, AnIndexPageGarbledIsRepairedAtTheStart) {
  testing::TempDir home;
  const std::string path = home.join("korvane.sqlite3");
  session(path, "mine", false);
  // An index holds only values that are also in the table, so losing one of its pages costs no row
  // and the library can be rebuilt.
  garble_page(path, page_of(path, "idx_items_name", "leaf"));
  // Kept to show later that the file set aside is the damaged original, not the repaired library.
  const std::string damaged = read_bytes(path);
  testing::BareApp app;
  auto opened = initialize_app_in(app.handle, home.path());
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->database.integrity, db::Integrity::Recovered);
  // All 400 items must come through the rebuild, those listed on the garbled index page included.
  EXPECT_EQ(opened->stats.total_items, static_cast<std::uint64_t>(kItems));
  EXPECT_EQ(live_tags(app.state), std::vector<std::string>{"mine"});
  auto kept = files_named(home.path(), "korvane.sqlite3.damaged-");
  std::erase_if(kept, [](const std::string& name) { return name.ends_with("-wal"); });
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_bytes(kept[0]), damaged);
  auto again = initialize_app_in(app.handle, home.path());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->database.integrity, db::Integrity::Recovered) << "the stored status of this run";
  (void)watcher::stop_watcher(app.watcher);
}

// The program's start opens the library ahead of the page's initialize_app.
// Whatever the file holds, initialize_app through the dispatcher answers
// exactly as it does with no open ahead, whether that open has finished or
// still runs, and nothing is open to any command before it.
class DataHome {
 public:
  explicit DataHome(const std::string& home) {
    // Copied into a string at once, because the setenv that follows may invalidate the pointer
    // from getenv.
    if (const char* previous = std::getenv("XDG_DATA_HOME")) saved_ = previous;
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  }
  ~DataHome() {
    // The environment belongs to the whole process, so the earlier value is put back, or the
    // variable removed if there was none, before another test looks for its data folder.
    if (saved_) ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }

 private:
  // Empty when the variable was not set, which differs from being set to an empty text.
  std::optional<std::string> saved_;
};

void wait_idle(ThreadPoolRuntime& runtime) {
  // Polls every 5 ms up to 2000 times, about ten seconds, so a task that hangs fails the test
  // instead of blocking it. The assertion leaves this function only; the caller goes on.
  for (int i = 0; i < 2000 && !runtime.idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(runtime.idle());
}

// How far the early open has got when initialize_app is called: not started, finished, or started
// and not waited for.
enum class Ahead { None, Finished, Running };

// What can be observed of one start, in a form that can be compared between runs made in different
// folders.
struct Start {
  std::string before;    // get_settings' before initialize_app
  std::string answer;    // initialize_app's, the home folder's path replaced
  std::string settings;  // get_settings' right after
  std::string again;     // a second initialize_app's
  std::vector<std::string> tags;
  // A repair leaves one damaged copy, so a library repaired both by the early open and by
  // initialize_app would show up as a higher count.
  std::size_t damaged_copies = 0;
};

// Works on a copy, because a start may repair or change the library and each run must begin from
// the same bytes. The main file is enough: the shapes close their libraries, so no journal is left
// to copy.
Start start_program(const std::string& library, Ahead ahead) {
  testing::TempDir home;
  const std::string folder = home.join("dev.korvane.desktop");
  fs::create_directories(folder);
  fs::copy_file(library, folder + "/korvane.sqlite3");
  // Set before the application starts, because initialize_app through the dispatcher is given no
  // folder and must find this one. Declared after the folder and before the application, it
  // outlives the application and is undone before the folder goes.
  DataHome data_home(home.path());
  testing::BareApp app;
  auto dispatcher = ipc::make_dispatcher(app.handle);
  // Turns the dispatcher's callback into a plain call by waiting for the answer, so the commands
  // below run strictly one after another.
  auto call = [&](std::string_view command) {
    std::promise<ipc::Answer> answer;
    EXPECT_TRUE(dispatcher->invoke(command, "{}", [&](ipc::Answer a) { answer.set_value(std::move(a)); }));
    ipc::Answer got = answer.get_future().get();
    std::string text = (got.ok ? "ok " : "refused ") + got.json;
    // Each run has its own temporary folder, so its path would make equal answers differ. With it
    // replaced, ".../dev.korvane.desktop" reads "HOME/dev.korvane.desktop" in all of them.
    for (std::size_t at; (at = text.find(home.path())) != std::string::npos;) text.replace(at, home.path().size(), "HOME");
    return text;
  };
  if (ahead != Ahead::None) {
    open_library_ahead(app.handle);
    if (ahead == Ahead::Finished) {
      wait_idle(app.runtime);
      // The early open has finished but must not be visible yet: until initialize_app is called,
      // commands find the library neither open nor unlocked.
      EXPECT_FALSE(*app.state.library.is_open());
      EXPECT_FALSE(app.state.library.is_unlocked());
    }
  }
  Start start;
  // Not asked while the open may still run, so that initialize_app is the first command to meet
  // it. The field stays empty and the test does not compare it for that case.
  if (ahead != Ahead::Running) start.before = call("get_settings");
  start.answer = call("initialize_app");
  start.settings = call("get_settings");
  start.again = call("initialize_app");
  // Work left on the runtime could still touch the library or its folder, so it is waited for
  // before the tags and the files are read.
  wait_idle(app.runtime);
  start.tags = live_tags(app.state);
  start.damaged_copies = files_named(folder, "korvane.sqlite3.damaged-").size();
  return start;
}

TEST(DamagedLibrary, AnOpenAheadOfInitializeAppAnswersAsInitializeAppAlone) {
  struct Shape {
    const char* name;
    std::function<void(const std::string& path)> make;
  };
  // Covers the outcomes an open can have: accepted, accepted but locked by a password, repaired,
  // and refused for its rows or its version. Two shapes also change settings, so that the settings
  // answers carry values from this very library.
  const std::vector<Shape> shapes = {
      {"sound", [](const std::string& path) { session(path, "mine", false); }},
      {"password set",
       [](const std::string& path) {
         session(path, "mine", false);
         run_raw(path, "UPDATE settings SET password_hash = 'stored-hash', language = 'en'");
       }},
      {"index page garbled, repaired",
       [](const std::string& path) {
         session(path, "mine", false);
         garble_page(path, page_of(path, "idx_items_name", "leaf"));
       }},
      {"row page garbled, refused",
       [](const std::string& path) {
         session(path, "mine", false);
         garble_page(path, page_of(path, "items", "leaf"));
       }},
      {"unknown version, refused",
       [](const std::string& path) {
         session(path, "mine", false);
         run_raw(path, "UPDATE settings SET theme = 'dark'; PRAGMA user_version = -1;");
       }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    testing::TempDir scratch;
    const std::string library = scratch.join("korvane.sqlite3");
    shape.make(library);
    // The reference: the same library started with no open ahead. The expected text is not written
    // out; what counts is that the other two runs match it.
    const Start alone = start_program(library, Ahead::None);
    for (Ahead ahead : {Ahead::Finished, Ahead::Running}) {
      SCOPED_TRACE(ahead == Ahead::Finished ? "open ahead finished" : "open ahead still running");
      const Start early = start_program(library, ahead);
      if (ahead == Ahead::Finished) {
        EXPECT_EQ(early.before, alone.before);
      }
      EXPECT_EQ(early.answer, alone.answer);
      EXPECT_EQ(early.settings, alone.settings);
      EXPECT_EQ(early.again, alone.again);
      EXPECT_EQ(early.tags, alone.tags);
      EXPECT_EQ(early.damaged_copies, alone.damaged_copies);
    }
  }
}

// A library its open refused still gives the error screen its own language.
TEST(DamagedLibrary, TheRefusedLibrarysSettingsAreStillRead) {
  testing::TempDir home;
  const std::string path = home.join("korvane.sqlite3");
  session(path, "mine", false);
  run_raw(path, "UPDATE settings SET language = 'en', theme = 'dark'; PRAGMA user_version = -1;");
  testing::BareApp app;
  // The library never opens in this test, so the language and theme below have to come from the
  // refused file itself.
  ASSERT_FALSE(initialize_app_in(app.handle, home.path()));
  auto settings = get_settings(app.state);
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(settings->language, Language::En);
  EXPECT_EQ(settings->theme, ThemePreference::Dark);
}

// True only when the command ran and exited with 0. Error output is hidden, since a failure here
// usually means that the machine does not permit the setup.
bool run_program(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }

// Files that cannot be written are named as such before SQLite maps them: a
// shared-memory file it cannot write ends the process at the first batch.
TEST(DamagedLibrary, FilesThatCannotBeWrittenAreNamedBeforeAnyOpen) {
  struct Case {
    const char* name;
    std::string_view message;
  };
  const Case cases[] = {
      {"immutable shared-memory file", db::messages::kJournalLocked},
      {"read-only mount", db::messages::kReadOnlyMount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    const std::string folder = home.make_dir("data");
    const bool mount = std::string_view(c.name) == "read-only mount";
    // The mount is tried only for its own case. Without root, or where mounting fails, the case is
    // skipped with a line of output and does not fail.
    if (mount && (::geteuid() != 0 || !run_program("mount -t tmpfs -o size=16m tmpfs " + folder))) {
      std::cout << "skipped: mounting needs root\n";
      continue;
    }
    const std::string path = folder + "/korvane.sqlite3";
    session(path, "mine", false);
    // Killed so that the journal and the shared-memory file stay beside the library; the second
    // case makes that shared-memory file immutable.
    const std::string journal = session(path, "killed", true);
    const std::string file_before = read_bytes(path);
    bool locked = false;
    if (mount) {
      // Turned read-only after the files are written. Mounted that way from the start, it could
      // not have received them.
      locked = run_program("mount -o remount,ro " + folder);
    } else {
      locked = run_program("chattr +i " + path + "-shm");
    }
    if (!locked) {
      std::cout << "skipped: " << c.name << " cannot be made here\n";
      // The mount must be released on this path as well, or the temporary folder could not be
      // removed.
      if (mount) (void)run_program("umount " + folder);
      continue;
    }
    testing::BareApp app;
    auto refused = initialize_app_in(app.handle, folder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(refused.error().code, ErrorCode::DatabaseUnavailable);
    EXPECT_EQ(read_bytes(path), file_before);
    // The refusal comes before any write: the journal is still in its place with the same bytes,
    // neither folded in nor set aside.
    EXPECT_EQ(read_bytes(path + "-wal"), journal);
    // Undone before the temporary folder is deleted, since neither a mount point nor an immutable
    // file can be removed.
    if (mount) {
      (void)run_program("umount " + folder);
    } else {
      (void)run_program("chattr -i " + path + "-shm");
    }
  }
}

}  // namespace
}  // namespace korvane::commands
