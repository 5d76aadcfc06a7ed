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

#include <unistd.h>

#include "app/app_init.h"
#include "app/events.h"
#include "commands/scans.h"
#include "support/image_files.h"
#include "support/scan_events.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/watched_library.h"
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

using testing::write_text;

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
  const char* file = "notes.txt";  // a picture for the tools that only write pictures
};

// The tree a session watches, made before its library: a root holding the
// file under test, and a folder outside it.
struct SessionTree {
  explicit SessionTree(const std::string& name)
      : tree(base_outside_temporary()), root_folder(tree.make_dir("root")), outside_folder(tree.make_dir("outside")),
        file(root_folder + "/" + name) {
    write_text(file, name.ends_with(".jpg") ? testing::as_string(testing::make_jpeg(16, 16, 3, testing::photo_pixels(16, 16)))
                                            : "first line\n");
  }
  testing::TempDir tree;
  std::string root_folder, outside_folder, file;
};

// One library, its watched tree and the file under test; opened again as a
// restarted program would be, on the same database.
class Session : private SessionTree, public testing::WatchedLibrary {
 public:
  explicit Session(const std::string& name = "notes.txt") : SessionTree(name), WatchedLibrary(root_folder) {}

  const std::string& file() const { return SessionTree::file; }
  const std::string& outside() const { return outside_folder; }
  nlohmann::json rescan_summary() { return rescan(); }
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
    // A temporary beside the file, then f to the backup and the temporary to f.
    {"SedInPlaceBak", "sed", [](const std::string& f, const std::string&, int) { return "sed -i.bak 's/line/LINE/' " + f; },
     ".bak"},
    {"PerlInPlaceBak", "perl",
     [](const std::string& f, const std::string&, int) { return "perl -pi.bak -e 's/line/LINE/' " + f; }, ".bak"},
    {"Exiftool", "exiftool",
     [](const std::string& f, const std::string&, int nth) {
       return "exiftool -q -Artist=nth" + std::to_string(nth) + " " + f;
     },
     "_original", "photo.jpg"},
};

void PrintTo(const ProgramCase& c, std::ostream* out) { *out << c.name; }

class RealProgramSave : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(RealProgramSave, KeepsTheClassificationWithTheUsersFile) {
  const ProgramCase& c = GetParam();
  if (!on_path(c.program)) GTEST_SKIP() << c.program << " is not installed";
  Session s(c.file);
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

// A file with several names (cp -al snapshots, jdupes -L, rdfind, ln) keeps
// its row at the name that had it; a name that had a row of its own keeps it;
// another name has none, and removing it leaves the user's file as it was.
TEST(RealPrograms, SecondNamesOfAFileLeaveEveryNameItsRow) {
  for (const char* program : {"jdupes", "rdfind"}) {
    if (!on_path(program)) GTEST_SKIP() << program << " is not installed";
  }
  Session s;
  const std::string root = s.root();
  fs::create_directories(root + "/docs");
  for (const char* relative : {"docs/a.txt", "docs/b.txt"}) write_text(root + "/" + relative, relative);
  for (const char* dir : {"/j", "/r"}) {
    fs::create_directories(root + dir);
    write_text(root + dir + "/one.txt", "the same bytes\n");
    write_text(root + dir + "/two.txt", "the same bytes\n");
  }
  s.rescan();
  const std::vector<std::string> kept = {s.file(), root + "/docs/a.txt", root + "/docs/b.txt", root + "/j/one.txt",
                                         root + "/j/two.txt", root + "/r/one.txt", root + "/r/two.txt"};
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    ids.push_back(s.id_at(kept[i]));
    ASSERT_GT(ids.back(), 0) << kept[i];
    s.tag(ids.back(), static_cast<int>(i) + 1);
  }
  auto expect_rows = [&](const std::string& stage) {
    SCOPED_TRACE(stage);
    for (std::size_t i = 0; i < kept.size(); ++i) s.expect_tagged(kept[i], ids[i], static_cast<int>(i) + 1);
    for (const char* second : {"/sauvegardes/docs.0/a.txt", "/sauvegardes/docs.0/b.txt", "/docs/notes-lien.txt"}) {
      EXPECT_EQ(s.id_at(root + second), -1) << second;
    }
  };

  const std::size_t before = s.changes();
  ASSERT_EQ(std::system(("cd " + root + " && mkdir sauvegardes && cp -al docs sauvegardes/docs.0 && ln notes.txt "
                         "docs/notes-lien.txt && jdupes -q -L j >/dev/null && rdfind -makehardlinks true "
                         "-makeresultsfile false r >/dev/null").c_str()),
            0);
  ASSERT_EQ(fs::hard_link_count(root + "/j/two.txt"), 2u);
  s.settle(before);
  expect_rows("after the watcher");
  s.rescan();
  expect_rows("after a rescan");
  s.reopen();
  expect_rows("after reopening");

  // The other names removed, live then while closed: the user's files stay.
  std::size_t now = s.changes();
  fs::remove_all(root + "/sauvegardes");
  fs::remove(root + "/docs/notes-lien.txt");
  s.settle(now);
  expect_rows("second names removed, after the watcher");
  s.stop();
  ASSERT_EQ(std::system(("ln " + root + "/notes.txt " + root + "/docs/notes-lien.txt").c_str()), 0);
  s.reopen();
  now = s.changes();
  fs::remove(s.file());
  s.settle(now);
  s.rescan();
  // The first name gone: the row goes to the name that holds the file now.
  s.expect_tagged(root + "/docs/notes-lien.txt", ids[0], 1);
}

// mv of a hidden folder into view, ln -sf over a file, a folder replaced by a
// link: the folder's contents are indexed, the replaced rows are gone as for
// a deletion, after the watcher, a rescan and a reopened library.
TEST(RealPrograms, AFolderComesIntoViewAndLinksTakeThePlaceOfAFileAndAFolder) {
  Session s;
  const std::string root = s.root();
  for (const char* relative : {".brouillons/1.txt", ".brouillons/2.txt", ".brouillons/3.txt", "docs/a.txt",
                               "docs/sub/x.txt"}) {
    fs::create_directories(fs::path(root + "/" + relative).parent_path());
    write_text(root + "/" + relative, relative);
  }
  s.rescan();
  const std::int64_t notes = s.id_at(s.file());
  const std::int64_t sub = s.id_at(root + "/docs/sub");
  ASSERT_GT(notes, 0);
  ASSERT_GT(sub, 0);
  const std::size_t before = s.changes();
  ASSERT_EQ(std::system(("cd " + root + " && mv .brouillons brouillons && ln -sf docs/a.txt notes.txt && rm -r "
                         "docs/sub && ln -s ../archive docs/sub").c_str()),
            0);
  s.settle(before);
  for (const char* stage : {"after the watcher", "after a rescan", "after reopening"}) {
    SCOPED_TRACE(stage);
    if (std::string(stage) == "after a rescan") s.rescan();
    if (std::string(stage) == "after reopening") s.reopen();
    for (const char* name : {"/brouillons/1.txt", "/brouillons/2.txt", "/brouillons/3.txt"}) {
      EXPECT_EQ(s.number("SELECT status = 'available' FROM items WHERE normalized_path = '" + root + name + "'"), 1)
          << name;
    }
    for (std::int64_t id : {notes, sub}) {
      EXPECT_EQ(s.number("SELECT status = 'missing' FROM items WHERE id = " + std::to_string(id)), 1) << id;
    }
  }
}

// Two small file systems when the test may mount them: a file moved from
// one root to the other (a copy, then a delete) keeps its classification;
// one mounted inside a root is left out by the watcher and by the scans,
// which say why.
TEST(RealPrograms, OtherFileSystemsMovesBetweenThemAndMountsInsideARoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  Session s;
  const std::string disk = s.outside() + "/disk";
  const std::string usb = s.root() + "/usb";
  fs::create_directories(disk);
  fs::create_directories(usb);
  if (std::system(("mount -t tmpfs -o size=2m korvane-a " + disk + " && mount -t tmpfs -o size=2m korvane-b " + usb)
                      .c_str()) != 0) {
    GTEST_SKIP() << "tmpfs cannot be mounted here";
  }
  struct Unmount {
    std::string a, b;
    ~Unmount() { (void)std::system(("umount -l " + a + "; umount -l " + b).c_str()); }
  } unmount{disk, usb};
  ASSERT_TRUE(add_watch_root(s.state(), records::AddWatchRootInput{disk, true}).has_value());
  s.rescan();
  const std::int64_t id = s.id_at(s.file());
  ASSERT_GT(id, 0);
  s.tag(id, 1);

  const std::size_t before = s.changes();
  ASSERT_EQ(std::system(("mv " + s.file() + " " + disk + "/ && echo x > " + usb + "/inside.txt").c_str()), 0);
  s.settle(before);
  const std::string moved = disk + "/notes.txt";
  s.expect_tagged(moved, id, 1);
  EXPECT_EQ(s.id_at(usb + "/inside.txt"), -1);
  const nlohmann::json summary = s.rescan_summary();
  s.expect_tagged(moved, id, 1);
  EXPECT_EQ(s.id_at(usb + "/inside.txt"), -1);
  ASSERT_TRUE(summary.is_object());
  EXPECT_NE(summary.dump().find(std::string(kOtherFileSystemMessage)), std::string::npos) << summary.dump();
  s.reopen();
  s.expect_tagged(moved, id, 1);
}

}  // namespace
}  // namespace korvane::watcher
