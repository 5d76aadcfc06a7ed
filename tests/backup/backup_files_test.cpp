/*
 * Runs backups and restores on real files and looks at what is left on disk afterwards. Tests put
 * a named marker into a library, call create_backup or a restore, then read the markers back to
 * see whose data is there. Success is judged by contents, permissions and header fields; a refusal
 * by its exact error, an unchanged live library and no leftover file whose name starts with a dot.
 * Most cases use a fresh TestApp, while the full-disk one forks a child because its limit applies
 * to a whole process.
 */
#include "backup/backup_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include "backup/restore.h"
#include "commands/backup.h"
#include "db/library_database.h"
#include "ipc/outputs.h"
#include "support/backup_files.h"
#include "support/test_app.h"

namespace korvane::backup {
namespace {

using testing::exists;
using testing::TestApp;

// Names in a folder that start with `prefix` (leftover temporary files).
std::vector<std::string> names_starting(const std::string& folder, const std::string& prefix) {
  // Passing an error_code keeps the iterator from throwing: a folder that is missing or cannot be
  // read gives an empty list.
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    const std::string name = entry.path().filename().string();
    // With a start position of 0, rfind can match nowhere but at the beginning, which makes this a
    // prefix test.
    if (name.rfind(prefix, 0) == 0) found.push_back(name);
  }
  return found;
}

// Reads through the app's own connection, so after a restore it shows what the running application
// sees, not just what is in the file.
std::vector<std::string> live_markers(TestApp& app) {
  // The return type is spelled out because KV_TRY may leave the lambda with an error, and that has
  // to convert to the same type as the list.
  return *app.state().library.with_connection([](db::LibraryDatabase& library) -> Result<std::vector<std::string>> {
    // Ordering by id keeps the list stable, so it can be compared as a whole.
    auto stmt = KV_TRY(library.connection.prepare_uncached("SELECT name FROM tags ORDER BY id"));
    std::vector<std::string> names;
    while (KV_TRY(stmt.step())) names.push_back(KV_TRY(stmt.text(0)));
    return names;
  });
}

TEST(Backup, DefaultBackupIsAVerifiedDeleteJournalCopyNamedByItsTime) {
  TestApp app;
  testing::insert_marker(app.library.connection(), "live");
  // Without a destination the backup goes to the "backups" folder beside the database, and its
  // name is built from the creation time.
  auto info = create_backup(app.state(), std::nullopt);
  ASSERT_TRUE(info) << info.error().message;

  const std::string folder = app.library.dir().join("backups");
  const std::string name = "Korvane-" + std::to_string(info->created_at) + ".korvane-backup";
  EXPECT_EQ(info->path, folder + "/" + name);
  EXPECT_EQ(info->file_name, name);
  EXPECT_EQ(info->schema_version, 5u);
  struct stat st{};
  ASSERT_EQ(::stat(info->path.c_str(), &st), 0);
  EXPECT_EQ(info->size_bytes, static_cast<std::uint64_t>(st.st_size));
  // The mask drops the file-type bits that st_mode also holds, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a backup is as private as the library";
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A backup has to be whole as one file. In delete-journal mode no committed data waits in a -wal
  // file that could be left behind when the backup is moved.
  EXPECT_FALSE(exists(info->path + "-wal"));
  EXPECT_TRUE(names_starting(folder, ".").empty()) << "no temporary sibling is left";

  // Opened read-only, so that looking at the copy cannot change it.
  auto copy = db::Connection::open(info->path, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(copy);
  // Restoring checks these two header values, so a backup lacking either would be refused later.
  EXPECT_EQ(*db::read_pragma_int(*copy, "application_id"), db::kApplicationId);
  EXPECT_EQ(*db::read_pragma_int(*copy, "user_version"), 5);
  auto mode = copy->prepare_uncached("PRAGMA journal_mode");
  ASSERT_TRUE(mode->step_row());
  EXPECT_EQ(*mode->text(0), "delete");
  EXPECT_EQ(*testing::read_markers(info->path), std::vector<std::string>{"live"});

  // The dispatcher's encoder finds the record's writer.
  EXPECT_EQ(ipc::to_json_text(*info), "{\"path\":\"" + info->path + "\",\"fileName\":\"" + name +
                                "\",\"createdAt\":" + std::to_string(info->created_at) +
                                ",\"sizeBytes\":" + std::to_string(info->size_bytes) + ",\"schemaVersion\":5}");
}

TEST(Backup, ExistingDestinationIsReplacedAndKeepsNoPreviousCopy) {
  TestApp app;
  testing::insert_marker(app.library.connection(), "live");
  testing::TempDir out;
  // The target already holds other text, and its name has no extension. The backup must replace
  // the content and keep the name exactly as chosen.
  const std::string target = out.write("chosen name without extension", "an older file");
  auto info = create_backup(app.state(), target);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->path, target);
  EXPECT_EQ(info->file_name, "chosen name without extension");
  EXPECT_EQ(*testing::read_markers(target), std::vector<std::string>{"live"});
  // Neither the working copy nor the set-aside older file may remain under its temporary name.
  EXPECT_TRUE(names_starting(out.path(), ".").empty());
}

// A library created before it carried our identifier is accepted by the
// database layer; its backups must be accepted too.
TEST(Backup, LibraryWithoutIdentifierIsBackedUpAndRestored) {
  TestApp app;
  testing::insert_marker(app.library.connection(), "unmarked");
  // Clears the identifier on the live library, as in one that never had it.
  app.library.exec("PRAGMA application_id = 0");
  auto info = create_backup(app.state(), std::nullopt);
  ASSERT_TRUE(info) << info.error().message;
  auto copy = db::Connection::open(info->path, SQLITE_OPEN_READONLY);
  // The copy gets our identifier although its source has 0. Restore refuses a file with identifier
  // 0, so without this the library could not take back its own backup.
  EXPECT_EQ(*db::read_pragma_int(*copy, "application_id"), db::kApplicationId);
  (void)copy->close();

  // Empties the live table first, so the marker found after the restore can have come from nowhere
  // but the backup.
  app.library.exec("DELETE FROM tags");
  auto restored = commands::restore_backup_blocking({info->path}, app.handle());
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(live_markers(app), std::vector<std::string>{"unmarked"});
}

TEST(Backup, StaleTemporariesAreClearedBeforeWriting) {
  TestApp app;
  testing::TempDir out;
  const std::string target = out.write("b.korvane-backup", "an older backup");
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Working copies named "backup-" go whatever destination they were for, along with their
  // journals, while a "previous-" file goes only if it belongs to this destination. Files named
  // "restore-", or with anything after ".tmp", do not fit the pattern and stay.
  const std::vector<std::pair<std::string, bool>> files = {  // name, removed
      {".b.korvane-backup.backup-" + uuid + ".tmp", true},
      {".b.korvane-backup.backup-" + uuid + ".tmp-journal", true},
      {".b.korvane-backup.previous-" + uuid + ".tmp", true},
      // A backup killed while it wrote another name.
      {".other.korvane-backup.backup-" + uuid + ".tmp", true},
      {".other.korvane-backup.previous-" + uuid + ".tmp", false},
      {".b.korvane-backup.restore-" + uuid + ".tmp", false},
      {".b.korvane-backup.backup-" + uuid + ".tmp.mine", false},
  };
  for (const auto& [name, removed] : files) out.write(name, "left by a killed run");
  // Another user's file of the pattern is theirs, not a leftover of ours.
  const std::string foreign = out.write(".c.korvane-backup.backup-" + uuid + ".tmp", "someone else's");
  // Giving a file away needs privileges. When the call fails, the file still belongs to this user
  // and is an ordinary leftover, so the last check is skipped.
  const bool can_give_away = ::chown(foreign.c_str(), 65534, 65534) == 0;
  auto info = create_backup(app.state(), target);
  ASSERT_TRUE(info) << info.error().message;
  // The backup has succeeded by now, so this checks which leftovers it cleared on the way.
  for (const auto& [name, removed] : files) EXPECT_EQ(exists(out.join(name)), !removed) << name;
  if (can_give_away) {
    EXPECT_TRUE(exists(foreign));
  }
}

// The working copy and its journal are made in the data folder: a shared
// destination sees only renames, so names planted there (journals SQLite
// would take for its own among them) change nothing.
TEST(Backup, PlantedJournalNamesInTheDestinationAreNeverTouched) {
  TestApp app;
  testing::insert_marker(app.library.connection(), "live");
  testing::TempDir out;
  const std::string target = out.write("b.korvane-backup", "an older backup");
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The closing slash is a mark for the loop below: such a name becomes a folder and the others
  // become files. A folder cannot be opened as a journal, so using one of these names would go
  // wrong.
  const std::vector<std::string> planted = {"b.korvane-backup-journal",
                                            ".b.korvane-backup.backup-" + uuid + ".tmp-journal/",
                                            ".b.korvane-backup.previous-" + uuid + ".tmp-journal/"};
  for (const std::string& name : planted) {
    if (name.back() == '/') {
      out.make_dir(name.substr(0, name.size() - 1));
    } else {
      out.write(name, "planted");
    }
  }
  // Non-blocking, so that the read loop ends once the queue is empty instead of waiting for
  // another event.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch starts after the names are planted, so the setup does not count. A rename into the
  // folder raises a move event, which is not asked for, so any file created or opened here shows
  // up as a fault.
  ASSERT_GE(::inotify_add_watch(watch, out.path().c_str(), IN_CREATE | IN_OPEN), 0);

  auto info = create_backup(app.state(), target);
  ASSERT_TRUE(info) << info.error().message;
  // Events are read in place through a cast pointer, so the buffer needs their alignment.
  alignas(inotify_event) char buffer[4096];
  std::vector<std::string> touched;
  // One read can return several events. Each is a fixed header followed by `len` bytes of name, so
  // the step to the next one differs from event to event.
  for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      // An event about the watched folder itself has no name and is left out.
      if (event->len > 0) touched.emplace_back(event->name);
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  // The message is evaluated only when the check fails, and then the list has a first entry.
  EXPECT_TRUE(touched.empty()) << touched.front();
  for (const std::string& name : planted) EXPECT_TRUE(exists(out.join(name))) << name;
  EXPECT_TRUE(names_starting(app.library.dir().path(), ".").empty());
  // SQLite would look at a journal beside the database it opens, so the planted one goes before
  // the backup is read.
  std::filesystem::remove(out.join(planted[0]));
  EXPECT_EQ(*testing::read_markers(target), std::vector<std::string>{"live"});
}

// Across volumes the copy is copied beside the target under a temporary
// name, flushed, then renamed over it.
TEST(Backup, DestinationOnAnotherVolumeGetsAWholeCopy) {
  TestApp app;
  testing::insert_marker(app.library.connection(), "live");
  struct stat data{}, shm{};
  // The test needs two different devices, because a rename works only within one file system.
  // Where /dev/shm is absent, not writable or on the same device as the data, it is skipped.
  if (::stat(app.library.dir().path().c_str(), &data) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      data.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second volume to write to";
  }
  // mkdtemp writes the chosen name over the X's, so this must be an array that can be modified,
  // not a pointer to a literal.
  char pattern[] = "/dev/shm/korvane-backup-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  const std::string target = folder + "/b.korvane-backup";
  testing::write_bytes(target, "an older backup");

  auto info = create_backup(app.state(), target);
  // From here on the checks are EXPECT, so that a failure still reaches the removal of the folder
  // at the end.
  EXPECT_TRUE(info) << info.error().message;
  EXPECT_EQ(testing::read_markers(target), std::vector<std::string>{"live"});
  struct stat written{};
  EXPECT_EQ(::stat(target.c_str(), &written), 0);
  EXPECT_EQ(written.st_mode & 0777, 0600u);
  // Both folders are looked at, since the copy is made in the data folder and then passes through
  // a temporary name beside the target.
  EXPECT_TRUE(names_starting(folder, ".").empty());
  EXPECT_TRUE(names_starting(app.library.dir().path(), ".").empty());
  std::filesystem::remove_all(folder);
}

// A file-size limit stands for a full disk: the copy fails part-way, in a
// child process so that the limit stays there.
TEST(Backup, CopyThatRunsOutOfRoomTakesItsTemporaryFileWithIt) {
  enum class Run { ChosenDestination, DefaultFolder, RestoreSafetyCopy };
  // The three runs write a full copy of the library in different places: a chosen file, the
  // default folder, and the copy of the live data that a restore makes first.
  for (Run run : {Run::ChosenDestination, Run::DefaultFolder, Run::RestoreSafetyCopy}) {
    SCOPED_TRACE(static_cast<int>(run));
    testing::TempDir data;
    const std::string database = data.join("korvane.sqlite3");
    testing::write_marked_library(database, "live");
    {
      // The filler takes the library to about 3 MB, well over the 1 MiB limit set later. The
      // braces close this connection before the fork, because a SQLite connection must not be
      // carried into a child process.
      auto opened = db::open_database(database, false);
      ASSERT_TRUE(opened->database.connection.exec(
          "CREATE TABLE filler (b); INSERT INTO filler VALUES (randomblob(3000000))"));
    }
    std::filesystem::create_directories(data.join("backups"));
    testing::TempDir out;
    // Written before the limit applies and kept small, so that in the restore run it is the copy
    // of the live library that fails, not the chosen file.
    const std::string chosen = testing::write_marked_backup(out.join("small.korvane-backup"), "small");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child opens its own connection and reports through its exit code: 0 when the copy failed
    // as wanted, 1 when it succeeded, 2 when the library did not open and 3 when the limit could
    // not be set. It leaves with _exit so that the test framework's cleanup, inherited from the
    // parent, does not run twice.
    if (child == 0) {
      state::AppState state;
      auto opened = db::open_database(database, false);
      if (!opened) ::_exit(2);
      {
        // The braces give the slot back before create_backup needs the library.
        auto guard = state.library.lock_slot();
        (*guard)->database = std::move(opened->database);
        (*guard)->status = opened->status;
      }
      state.library.set_unlocked(true);
      // By default this signal ends the process. Ignored, it lets the write return an error, as a
      // full disk would, and the cleanup code gets to run.
      std::signal(SIGXFSZ, SIG_IGN);
      // The limit is 1 MiB per file. It stops a file from growing past that size but does not
      // prevent reading the larger database.
      const rlimit limit{1 << 20, 1 << 20};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
      bool failed = false;
      switch (run) {
        case Run::ChosenDestination: failed = !create_backup(state, out.join("b.korvane-backup")); break;
        case Run::DefaultFolder: failed = !create_backup(state, std::nullopt); break;
        case Run::RestoreSafetyCopy: {
          // The two hooks do nothing and report success, so the watcher cannot be why the restore
          // fails.
          WatcherControl watcher{[] { return Status{}; }, [] { return Status{}; }};
          failed = !restore_backup(state, chosen, watcher);
          break;
        }
      }
      ::_exit(failed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to read, so this comes first.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the copy ran out of room";
    for (const std::string& folder : {data.path(), data.join("backups"), out.path()}) {
      EXPECT_TRUE(names_starting(folder, ".").empty()) << folder;
    }
    // The parent reads the database after the child has gone: a failed copy or restore must leave
    // the original data in place.
    EXPECT_EQ(*testing::read_markers(database), std::vector<std::string>{"live"});
  }
}

TEST(Backup, LockedApplicationWritesNothing) {
  TestApp app;
  // A stored hash is what makes the lock count. Its text need not be usable, since no password is
  // verified here.
  app.library.exec("UPDATE settings SET password_hash = '$argon2id$x' WHERE id = 1");
  app.state().library.set_unlocked(false);
  auto info = create_backup(app.state(), std::nullopt);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().code, ErrorCode::AuthenticationRequired);
  // The refusal comes before the folder is made, not just before the file is written.
  EXPECT_FALSE(exists(app.library.dir().join("backups")));
}

enum class Op { Backup, Restore };

// One refused operation and the error it must give. The path is built by a function because many
// cases need the running app's database or a file made in that test's own scratch folder.
struct FailureCase {
  const char* name;
  Op op;
  // Builds the destination (Backup) or the chosen file (Restore).
  std::function<std::string(TestApp& app, const testing::TempDir& scratch)> path;
  ErrorCode code;
  std::string_view message;
  // Set for version mismatches alone. It also decides whether the error must carry a context or
  // must have none.
  std::optional<std::int64_t> backup_version = std::nullopt;
};

// A SQLite file whose two header values are chosen freely, so a case can get one wrong and keep
// the other right.
std::string crafted(const testing::TempDir& scratch, std::int64_t application_id, std::int64_t version) {
  const std::string path = scratch.join("crafted.korvane-backup");
  testing::write_sqlite_file(path, application_id, version);
  return path;
}

// Ours by its header, with a b-tree page overwritten in the middle.
std::string damaged(const testing::TempDir& scratch) {
  const std::string path = scratch.join("damaged.korvane-backup");
  {
    auto c = db::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    (void)c->exec(
        "CREATE TABLE t (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
        "INSERT INTO t SELECT randomblob(200) FROM n; CREATE INDEX t_x ON t(x);");
    (void)c->exec("PRAGMA application_id = " + std::to_string(db::kApplicationId));
    (void)c->exec("PRAGMA user_version = 5");
    (void)c->close();
  }
  std::string bytes = testing::read_bytes(path);
  // With 4096-byte pages this is the start of the fourth page. 400 rows of 200 bytes fill about 20
  // pages, so that page is in use. The header on the first page stays intact, so identifier and
  // version pass and only a check of the contents can find the damage. The file keeps its length.
  bytes.replace(4096 * 3, 64, std::string(64, '\xff'));
  testing::write_bytes(path, bytes);
  return path;
}

const std::vector<FailureCase>& failure_cases() {
  using M = std::string_view;
  static const M invalid = messages::kBackupInvalid;
  static const M mismatch = messages::kBackupVersionMismatch;
  static const M live = messages::kDestinationIsLive;
  // Destinations come first, then files to restore. The live database is reached in several ways,
  // by symlink, hard link, ".." and trailing slash, because comparing path texts would miss them.
  // Its -wal and -shm files are refused too, as overwriting either would harm the open database.
  static const std::vector<FailureCase> cases = {
      {"empty destination", Op::Backup, [](auto&, auto&) { return std::string(); }, ErrorCode::ValidationFailed,
       messages::kDestinationInvalid},
      {"destination holding NUL", Op::Backup, [](auto&, auto& s) { return s.join(std::string("a\0b", 3)); },
       ErrorCode::ValidationFailed, messages::kDestinationInvalid},
      {"relative destination", Op::Backup, [](auto&, auto&) { return std::string("sauvegarde.korvane-backup"); },
       ErrorCode::ValidationFailed, messages::kDestinationNotAbsolute},
      {"root has no parent", Op::Backup, [](auto&, auto&) { return std::string("/"); },
       ErrorCode::ValidationFailed, messages::kDestinationNoParent},
      {"missing folder", Op::Backup, [](auto&, auto& s) { return s.join("absent/b.korvane-backup"); },
       ErrorCode::ValidationFailed, messages::kDestinationFolderMissing},
      // The final rename could never make that folder; the copy would stay.
      {"missing folder with a trailing slash", Op::Backup, [](auto&, auto& s) { return s.join("nouveau/"); },
       ErrorCode::ValidationFailed, messages::kDestinationInvalid},
      {"existing folder", Op::Backup, [](auto&, auto& s) { return s.make_dir("Documents"); },
       ErrorCode::ValidationFailed, messages::kDestinationInvalid},
      {"existing folder with a trailing slash", Op::Backup,
       [](auto&, auto& s) { return s.make_dir("Documents") + "/"; },
       ErrorCode::ValidationFailed, messages::kDestinationInvalid},
      {"existing FIFO", Op::Backup,
       [](auto&, auto& s) {
         // Opening a FIFO can block until the other end is opened, so the destination must be
         // judged by its file type first.
         const std::string fifo = s.join("pipe");
         EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         return fifo;
       },
       ErrorCode::ValidationFailed, messages::kDestinationInvalid},
      {"live database", Op::Backup, [](auto& a, auto&) { return a.library.db_path(); }, ErrorCode::PathNotAllowed,
       live},
      {"live database with a trailing slash", Op::Backup, [](auto& a, auto&) { return a.library.db_path() + "/"; },
       ErrorCode::PathNotAllowed, live},
      {"live database through a symlink", Op::Backup,
       [](auto& a, auto& s) {
         const std::string link = s.join("link.korvane-backup");
         EXPECT_EQ(::symlink(a.library.db_path().c_str(), link.c_str()), 0);
         return link;
       },
       ErrorCode::PathNotAllowed, live},
      {"live database through a linked folder", Op::Backup,
       [](auto& a, auto& s) {
         // The last part of this path is an ordinary name; the link is in the folder part, so
         // resolving the final name alone would not reveal the live file.
         const std::string link = s.join("data");
         EXPECT_EQ(::symlink(a.library.dir().path().c_str(), link.c_str()), 0);
         return link + "/korvane.sqlite3";
       },
       ErrorCode::PathNotAllowed, live},
      {"live database through a hard link", Op::Backup,
       [](auto& a, auto&) {
         // A hard link has no target to resolve. Only the device and inode numbers show that it is
         // the live file.
         const std::string link = a.library.dir().join("hard.korvane-backup");
         EXPECT_EQ(::link(a.library.db_path().c_str(), link.c_str()), 0);
         return link;
       },
       ErrorCode::PathNotAllowed, live},
      {"live database through ..", Op::Backup,
       [](auto& a, auto&) { return a.library.dir().make_dir("sub") + "/../korvane.sqlite3"; },
       ErrorCode::PathNotAllowed, live},
      {"live -wal file", Op::Backup, [](auto& a, auto&) { return a.library.db_path() + "-wal"; },
       ErrorCode::PathNotAllowed, live},
      {"live -shm file through ..", Op::Backup,
       [](auto& a, auto&) { return a.library.dir().make_dir("sub") + "/../korvane.sqlite3-shm"; },
       ErrorCode::PathNotAllowed, live},

      {"not SQLite", Op::Restore,
       [](auto&, auto& s) { return s.write("notes.korvane-backup", "Ceci n'est pas une base."); },
       ErrorCode::BackupInvalid, invalid},
      {"another program's identifier", Op::Restore, [](auto&, auto& s) { return crafted(s, 0x12345678, 5); },
       ErrorCode::BackupInvalid, invalid},
      {"identifier 0", Op::Restore, [](auto&, auto& s) { return crafted(s, 0, 5); }, ErrorCode::BackupInvalid,
       invalid},
      {"version 6", Op::Restore, [](auto&, auto& s) { return crafted(s, db::kApplicationId, 6); },
       ErrorCode::BackupVersionMismatch, mismatch, 6},
      {"version 0", Op::Restore, [](auto&, auto& s) { return crafted(s, db::kApplicationId, 0); },
       ErrorCode::BackupVersionMismatch, mismatch, 0},
      {"negative version", Op::Restore, [](auto&, auto& s) { return crafted(s, db::kApplicationId, -3); },
       ErrorCode::BackupVersionMismatch, mismatch, -3},
      {"damaged page", Op::Restore, [](auto&, auto& s) { return damaged(s); }, ErrorCode::BackupInvalid, invalid},
      {"the live database", Op::Restore, [](auto& a, auto&) { return a.library.db_path(); },
       ErrorCode::BackupInvalid, invalid},
      {"a hard link of the live database", Op::Restore,
       [](auto& a, auto& s) {
         // Restoring has the same rule: the live file under a second name is not a backup of
         // itself.
         const std::string link = s.join("hard.korvane-backup");
         EXPECT_EQ(::link(a.library.db_path().c_str(), link.c_str()), 0);
         return link;
       },
       ErrorCode::BackupInvalid, invalid},
      {"a folder", Op::Restore, [](auto&, auto& s) { return s.make_dir("folder.korvane-backup"); },
       ErrorCode::BackupInvalid, invalid},
      {"a missing file", Op::Restore, [](auto&, auto& s) { return s.join("absent.korvane-backup"); },
       ErrorCode::BackupInvalid, invalid},
      {"a relative path", Op::Restore, [](auto&, auto&) { return std::string("b.korvane-backup"); },
       ErrorCode::BackupInvalid, invalid},
  };
  return cases;
}

TEST(BackupFiles, RefusedFilesAndDestinationsLeaveEverythingAsItWas) {
  // Each case gets its own app and scratch folder, so what one case builds cannot affect another.
  for (const FailureCase& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    TestApp app;
    testing::insert_marker(app.library.connection(), "live");
    testing::TempDir scratch;
    // Built after the marker is in place, since some cases link to the live database.
    const std::string path = c.path(app, scratch);

    // The two operations return different result types, so the error is copied out and checked in
    // one place.
    std::optional<AppError> error;
    if (c.op == Op::Backup) {
      auto info = create_backup(app.state(), path);
      if (!info) error = info.error();
    } else {
      auto restored = commands::restore_backup_blocking({path}, app.handle());
      if (!restored) error = restored.error();
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, c.code);
    EXPECT_EQ(error->message, c.message);
    EXPECT_TRUE(error->recoverable);
    EXPECT_FALSE(error->internal_cause.has_value());
    if (c.backup_version) {
      ASSERT_TRUE(error->context.has_value());
      // Both versions are reported as numbers. The file's own is given even when it is 0 or
      // negative, as in the cases with 0 and -3.
      EXPECT_EQ(*error->detail("backupVersion"), DetailValue(*c.backup_version));
      EXPECT_EQ(*error->detail("supportedVersion"), DetailValue(std::int64_t{5}));
    } else {
      EXPECT_FALSE(error->context.has_value());
    }

    // Read through the running app, so this also shows that its connection still works after the
    // refusal.
    EXPECT_EQ(live_markers(app), std::vector<std::string>{"live"});
    EXPECT_TRUE(names_starting(app.library.dir().path(), ".").empty()) << "no staging or temporary file";
    EXPECT_TRUE(names_starting(scratch.path(), ".").empty());
    EXPECT_FALSE(exists(app.library.dir().join("backups"))) << "refused before any copy was written";
  }
}

// A backup moved, through descriptors, under folders whose names make its
// path at least `length` bytes long (and less than 101 more); removed the same way.
class DeepBackup {
 public:
  // Goes down one folder at a time by descriptor, so each system call gets a short relative name.
  // The full text in path_ may then grow past what the system takes in one call.
  DeepBackup(const std::string& top, const std::string& backup, std::size_t length) : top_(top) {
    int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    path_ = top;
    // Each level adds 101 bytes and the file name with its slash adds 17. From a top folder of 20
    // bytes and a length of 350, three levels give 340, so a fourth is made and the path ends at
    // 441.
    while (path_.size() + 1 + kFile.size() < length && at >= 0) {
      const int made = ::mkdirat(at, kName.c_str(), 0700);
      const int next = made == 0 ? ::openat(at, kName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
      ::close(at);
      // Just one descriptor stays open. A failed step leaves -1 here, which ends the loop and
      // makes moved() false.
      at = next;
      path_ += "/" + kName;
      ++depth_;
    }
    // The source is still at its short path, so it can be named in full. A rename also requires
    // both ends to be on the same file system.
    moved_ = at >= 0 && ::renameat(AT_FDCWD, backup.c_str(), at, kFile.c_str()) == 0;
    if (at >= 0) ::close(at);
    path_ += "/" + kFile;
  }
  // Starts again from the top folder, so that folder must still exist. In the test this object is
  // declared after its TempDir and is therefore destroyed before it.
  ~DeepBackup() { remove(::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), 0); }
  // A copy would try to remove the same folders a second time.
  DeepBackup(const DeepBackup&) = delete;
  DeepBackup& operator=(const DeepBackup&) = delete;
  bool moved() const { return moved_; }
  const std::string& path() const { return path_; }

 private:
  // 100 bytes stay within the 255 that Linux allows for one name, so the total length is the only
  // thing being tested.
  static inline const std::string kName = std::string(100, 'd');
  static inline const std::string kFile = "b.korvane-backup";
  // Empties the folder `at` below `depth` and closes it.
  void remove(int at, int depth) const {
    if (at < 0) return;
    // Goes to the bottom first, deletes the file there, then removes the folders on the way back,
    // since a folder must be empty to be removed. Each call closes the descriptor it was handed.
    if (depth < depth_) {
      remove(::openat(at, kName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), depth + 1);
      ::unlinkat(at, kName.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(at, kFile.c_str(), 0);
    }
    ::close(at);
  }
  std::string top_;
  std::string path_;
  int depth_ = 0;
  bool moved_ = false;
};

TEST(BackupFiles, AValidBackupAtAPathTooLongToOpenIsRefusedForItsPath) {
  struct Case {
    const char* name;
    std::size_t length;
    bool restored;
  };
  // SQLite's Unix layer takes paths of about 512 bytes and Linux about 4096. The lengths 350, 700
  // and 4200 fall below, between and above these limits, even with up to 100 bytes more from the
  // last folder.
  const Case cases[] = {
      {"well within what SQLite opens", 350, true},
      {"past what SQLite opens", 700, false},
      {"past what the system opens", 4200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp app;
    testing::insert_marker(app.library.connection(), "live");
    testing::TempDir scratch;
    // The backup is written at a short path, where SQLite can create it, and moved afterwards. Its
    // content is the same valid one in the three cases.
    DeepBackup deep(scratch.path(), testing::write_marked_backup(scratch.join("b.korvane-backup"), "restored"),
                    c.length);
    ASSERT_TRUE(deep.moved());
    ASSERT_GE(deep.path().size(), c.length);

    auto result = commands::restore_backup_blocking({deep.path()}, app.handle());
    // The short case shows that a deep path is no obstacle in itself, so the later refusals are
    // due to the length.
    if (c.restored) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(live_markers(app), std::vector<std::string>{"restored"});
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, ErrorCode::BackupInvalid);
    // The code is the one for an invalid backup, but the text must differ, because the file is
    // sound. It has to speak of the path ("chemin"), which is what the user can change.
    EXPECT_NE(result.error().message, messages::kBackupInvalid);
    EXPECT_NE(result.error().message.find("chemin"), std::string::npos) << result.error().message;
    EXPECT_TRUE(result.error().recoverable);
    EXPECT_EQ(live_markers(app), std::vector<std::string>{"live"});
    EXPECT_TRUE(names_starting(app.library.dir().path(), ".").empty());
  }
}

}  // namespace
}  // namespace korvane::backup
