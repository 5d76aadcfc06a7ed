// Saves made by the real editors and copy tools, under the real watcher, a
// rescan and a reopened library: the classification stays with the user's
// file, and a backup the program keeps is an item of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_init.h"
#include "app/events.h"
#include "commands/scans.h"
#include "support/scan_events.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "watcher/reconcile.h"
#include "watcher/scan_engine.h"
#include "watcher/watch_roots.h"

namespace korvane::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// vim and emacs make no backup below the system's temporary folder, so the
// watched tree lies below the working folder (the build's), or the home one.
fs::path base_outside_temporary() {
  const fs::path temporary = fs::weakly_canonical(fs::temp_directory_path());
  const fs::path here = fs::weakly_canonical(fs::current_path());
  auto under_temporary = [&](const fs::path& p) {
    const std::string text = p.string();
    return text.starts_with(temporary.string());
  };
  if (!under_temporary(here)) return here;
  const char* home = std::getenv("HOME");
  return home != nullptr ? fs::path(home) : here;
}

bool on_path(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// What the program runs, given the file and a folder outside the root, on
// its nth save (1, 2).
using Command = std::function<std::string(const std::string& file, const std::string& outside, int nth)>;

std::string vim_save(const std::string& options) {
  return "vim -u NONE -i NONE -N -n -es -c 'set " + options + "' -c '$put =\"line\"' -c 'wq' ";
}

// A new version of the file in `outside`, for the tools that copy one in.
std::string new_version(const std::string& outside, int nth) {
  const std::string source = outside + "/source.txt";
  write_text(source, "version " + std::to_string(nth) + " of the notes\n");
  fs::last_write_time(source, fs::file_time_type::clock::now() - std::chrono::hours(24 * nth));
  return source;
}

// A unified diff that adds one line at the end of the file.
std::string append_patch(const std::string& file, const std::string& outside) {
  std::vector<std::string> lines;
  std::istringstream in(read_text(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string diff = "--- a\n+++ b\n@@ -1," + std::to_string(lines.size()) + " +1," +
                     std::to_string(lines.size() + 1) + " @@\n";
  for (const std::string& line : lines) diff += " " + line + "\n";
  diff += "+patched\n";
  const std::string path = outside + "/change.diff";
  write_text(path, diff);
  return path;
}

struct ProgramCase {
  const char* name;  // the test's name
  const char* program;  // skipped when absent
  Command command;
  const char* backup;   // suffix of the backup the program keeps; empty: none kept
};

// One library, its watched tree and the file under test; opened again as a
// restarted program would be, on the same database.
class Session {
 public:
  Session() : tree_(base_outside_temporary()) {
    root_ = tree_.make_dir("root");
    outside_ = tree_.make_dir("outside");
    file_ = root_ + "/notes.txt";
    write_text(file_, "first line\n");
    auto added = add_watch_root(app_.state(), records::AddWatchRootInput{root_, true});
    EXPECT_TRUE(added.has_value());
  }

  const std::string& file() const { return file_; }
  const std::string& outside() const { return outside_; }
  state::AppState& state() { return reopened_ ? reopened_->state : app_.state(); }
  app::AppHandle& handle() { return reopened_ ? reopened_->handle : app_.handle(); }
  testing::RecordingEventSink& events() { return reopened_ ? reopened_->events : app_.events; }

  void rescan() {
    auto roots = commands::prepare_rescan(state(), std::nullopt);
    ASSERT_TRUE(roots.has_value());
    ScanJob job;
    job.source = ScanSource::Roots;
    job.roots = *roots;
    auto registered = state::start_scan_job(state());
    ASSERT_TRUE(registered.has_value());
    ASSERT_TRUE(launch_scan(handle(), std::move(*registered), std::move(job)).has_value());
    ASSERT_TRUE(testing::wait_for_scan_end(events(), ++scans_).is_object());
  }

  // Closes the program (its watcher stops) and opens the library again, the
  // way a start-up does: the rescan of the roots comes with it.
  void reopen() {
    (void)stop_watcher(handle().watcher);
    reopened_.reset();
    reopened_ = std::make_unique<testing::BareApp>();
    ASSERT_TRUE(reopened_->state.library.initialize(app_.library.db_path()).has_value());
    scans_ = 0;
    rescan();
  }

  void stop() { (void)stop_watcher(handle().watcher); }

  // Until the watcher has reported the save and nothing more for a while.
  void settle(std::size_t changes_before) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    std::size_t seen = changes();
    auto quiet_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      const std::size_t now = changes();
      if (now != seen) {
        seen = now;
        quiet_since = std::chrono::steady_clock::now();
      } else if (now > changes_before && std::chrono::steady_clock::now() - quiet_since > 1200ms) {
        return;
      }
    }
    ADD_FAILURE() << "the watcher did not report the save";
  }

  std::size_t changes() { return events().named(events::kExternalChangesDetected).size(); }

  std::int64_t number(const std::string& sql) {
    auto value = state().library.with_connection([&](db::LibraryDatabase& db) -> Result<std::int64_t> {
      auto statement = KV_TRY(db.connection.prepare(sql));
      if (!KV_TRY(statement.step())) return -1;
      return KV_TRY(statement.int64(0));
    });
    EXPECT_TRUE(value.has_value());
    return value ? *value : -1;
  }

  std::int64_t id_at(const std::string& path) {
    return number("SELECT id FROM items WHERE normalized_path = '" + path + "'");
  }

 private:
  testing::TempDir tree_;
  testing::TestApp app_;
  std::unique_ptr<testing::BareApp> reopened_;
  std::string root_, outside_, file_;
  std::size_t scans_ = 0;
};

// The item keeps its id and marks at the file's path, with the file's size;
// the backup kept beside it is a bare item, one deleted is no available item.
void expect_kept(Session& s, std::int64_t id, const char* backup, const std::string& stage) {
  SCOPED_TRACE(stage);
  const std::string n = std::to_string(id);
  EXPECT_EQ(s.id_at(s.file()), id);
  EXPECT_EQ(s.number("SELECT COUNT(*) FROM item_tags WHERE item_id = " + n), 1);
  EXPECT_EQ(s.number("SELECT COUNT(*) FROM item_virtual_folders WHERE item_id = " + n), 1);
  EXPECT_EQ(s.number("SELECT is_favorite FROM items WHERE id = " + n), 1);
  EXPECT_EQ(s.number("SELECT added_at FROM items WHERE id = " + n), 100);
  EXPECT_EQ(s.number("SELECT status = 'available' FROM items WHERE id = " + n), 1);
  EXPECT_EQ(s.number("SELECT size_bytes FROM items WHERE id = " + n), static_cast<std::int64_t>(fs::file_size(s.file())));
  const std::string backup_path = s.file() + backup;
  if (*backup != '\0') {
    ASSERT_TRUE(fs::exists(backup_path));
    const std::int64_t kept = s.id_at(backup_path);
    ASSERT_GT(kept, 0) << "the backup is not indexed";
    const std::string k = std::to_string(kept);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM item_tags WHERE item_id = " + k), 0);
    EXPECT_EQ(s.number("SELECT is_favorite FROM items WHERE id = " + k), 0);
    EXPECT_EQ(s.number("SELECT status = 'available' FROM items WHERE id = " + k), 1);
  } else {
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM items WHERE status = 'available' AND normalized_path = '" +
                       s.file() + "~'"),
              0);
  }
}

const std::vector<ProgramCase> kPrograms = {
    {"VimSetBackup", "vim",
     [](const std::string& f, const std::string&, int) { return vim_save("backup backupcopy=auto") + f; }, "~"},
    {"VimBackupcopyAuto", "vim",
     [](const std::string& f, const std::string&, int) { return vim_save("nobackup writebackup backupcopy=auto") + f; },
     ""},
    {"VimBackupcopyNo", "vim",
     [](const std::string& f, const std::string&, int) { return vim_save("nobackup writebackup backupcopy=no") + f; },
     ""},
    {"EmacsFirstSave", "emacs",
     [](const std::string& f, const std::string&, int) {
       return "emacs -Q --batch " + f +
              " --eval '(progn (goto-char (point-max)) (insert \"line\\n\") (save-buffer))'";
     },
     "~"},
    {"RsyncBackup", "rsync",
     [](const std::string& f, const std::string& outside, int nth) {
       return "rsync -a --backup " + new_version(outside, nth) + " " + f;
     },
     "~"},
    {"CpB", "cp",
     [](const std::string& f, const std::string& outside, int nth) { return "cp -b " + new_version(outside, nth) + " " + f; },
     "~"},
    {"CpBackupSimple", "cp",
     [](const std::string& f, const std::string& outside, int nth) {
       return "cp --backup=simple " + new_version(outside, nth) + " " + f;
     },
     "~"},
    {"PatchB", "patch",
     [](const std::string& f, const std::string& outside, int) {
       return "patch -s -b " + f + " " + append_patch(f, outside);
     },
     ".orig"},
};

void PrintTo(const ProgramCase& c, std::ostream* out) { *out << c.name; }

class RealProgramSave : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(RealProgramSave, KeepsTheClassificationWithTheUsersFile) {
  const ProgramCase& c = GetParam();
  if (!on_path(c.program)) GTEST_SKIP() << c.program << " is not installed";
  Session s;
  s.rescan();  // indexes the file and starts the watcher
  const std::int64_t id = s.id_at(s.file());
  ASSERT_GT(id, 0);
  const std::string n = std::to_string(id);
  ASSERT_TRUE(s.state().library.with_connection([&](db::LibraryDatabase& db) -> Status {
    for (const std::string& sql :
         {std::string("INSERT INTO tags (id, name, normalized_name, color, icon, created_at, updated_at) "
                      "VALUES (1, 'Gardé', 'garde', '#112233', NULL, 1, 1)"),
          std::string("INSERT INTO virtual_folders (id, parent_id, name, normalized_name, created_at, updated_at) "
                      "VALUES (1, NULL, 'Boîte', 'boite', 1, 1)"),
          "INSERT INTO item_tags (item_id, tag_id, created_at) VALUES (" + n + ", 1, 1)",
          "INSERT INTO item_virtual_folders (item_id, folder_id, assigned_at) VALUES (" + n + ", 1, 1)",
          "UPDATE items SET is_favorite = 1, added_at = 100 WHERE id = " + n}) {
      KV_CHECK(db.connection.exec(sql));
    }
    return {};
  }));

  const std::size_t before = s.changes();
  ASSERT_EQ(std::system((c.command(s.file(), s.outside(), 1) + " >/dev/null 2>&1").c_str()), 0);
  s.settle(before);
  expect_kept(s, id, c.backup, "after the watcher");
  s.rescan();
  expect_kept(s, id, c.backup, "after a rescan");
  s.reopen();
  expect_kept(s, id, c.backup, "after reopening");

  // Saved again while the program is closed, found by the start-up rescan.
  s.stop();
  ASSERT_EQ(std::system((c.command(s.file(), s.outside(), 2) + " >/dev/null 2>&1").c_str()), 0);
  s.reopen();
  expect_kept(s, id, c.backup, "saved while closed, after reopening");
}

INSTANTIATE_TEST_SUITE_P(Programs, RealProgramSave, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param.name); });

// A vim save whose rename and new file fall into two batches: the new file
// takes its item back in the later one, also once the watcher restarted.
TEST(RealPrograms, RenameAsideThenANewFileInALaterBatchTakesTheItemBack) {
  for (bool restart_between : {false, true}) {
    SCOPED_TRACE(restart_between ? "watcher restarted between" : "one watcher");
    Session s;
    s.rescan();
    const std::int64_t id = s.id_at(s.file());
    ASSERT_GT(id, 0);
    ASSERT_TRUE(s.state().library.with_connection([&](db::LibraryDatabase& db) -> Status {
      KV_CHECK(db.connection.exec("UPDATE items SET is_favorite = 1 WHERE id = " + std::to_string(id)));
      return {};
    }));
    const std::string aside = s.file() + "~";
    std::size_t before = s.changes();
    fs::rename(s.file(), aside);
    s.settle(before);  // past the batch window: the item followed the rename
    EXPECT_EQ(s.id_at(aside), id);
    if (restart_between) {
      ASSERT_TRUE(restart_watcher(s.handle().watcher, s.handle()));
    }
    before = s.changes();
    write_text(s.file(), "saved again\n");
    fs::remove(aside);
    s.settle(before);
    EXPECT_EQ(s.id_at(s.file()), id);
    EXPECT_EQ(s.number("SELECT is_favorite FROM items WHERE id = " + std::to_string(id)), 1);
    EXPECT_EQ(s.number("SELECT status = 'available' FROM items WHERE id = " + std::to_string(id)), 1);
    EXPECT_EQ(s.id_at(aside), -1);
  }
}

// A file moved into a folder that is renamed right after, both in one batch:
// its item is found where the file is now.
TEST(RealPrograms, AFileMovedIntoAFolderRenamedRightAfterIsFoundThere) {
  Session s;
  const std::string root = fs::path(s.file()).parent_path().string();
  fs::create_directory(root + "/docs");
  s.rescan();
  const std::int64_t id = s.id_at(s.file());
  ASSERT_GT(id, 0);
  const std::size_t before = s.changes();
  ASSERT_EQ(std::system(("cd " + root + " && mv notes.txt docs/ && mv docs documents").c_str()), 0);
  s.settle(before);
  EXPECT_EQ(s.id_at(root + "/documents/notes.txt"), id);
  EXPECT_EQ(s.number("SELECT status = 'available' FROM items WHERE id = " + std::to_string(id)), 1);
}

}  // namespace
}  // namespace korvane::watcher
