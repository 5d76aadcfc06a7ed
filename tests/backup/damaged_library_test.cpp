// What the recovery of a damaged library keeps and what it refuses, one table
// per rule of the row recovery (db/row_salvage.h) and per way the recovery of
// the library file ends (backup/library_recovery.h), each on a small real library
// damaged on disk and refused by the program's own start.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "backup/library_recovery.h"
#include "commands/app.h"
#include "db/library_database.h"
#include "support/backup_files.h"
#include "support/damaged_pages.h"
#include "support/test_app.h"

namespace korvane::backup::damaged_library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::exists;
using testing::files_named;
using testing::read_bytes;

constexpr int kItems = 600;

void must(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

void exec_raw(sqlite3* raw, const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &message);
  const std::string text = message ? message : "";
  sqlite3_free(message);
  must(rc == SQLITE_OK, sql + ": " + text);
}

// A root with its items (one tag each), and the folder tree
//   Work(1) > Drafts(2) > Deep(3),  Drafts(4),  Home(5)
// where item i is filed in folder i % 5 + 1. Closed, its journal folded in.
void write_library(const std::string& path) {
  auto opened = db::open_database(path);
  must(opened.has_value(), "open " + path);
  db::Connection& connection = opened->database.connection;
  must(connection
           .exec("INSERT INTO watch_roots (id, path, normalized_path, recursive, enabled, created_at) "
                 "VALUES (1, '/r', '/r', 1, 1, 1);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(kItems) +
                 ") INSERT INTO items (id, path, normalized_path, parent_path, name, extension, item_kind, size_bytes, "
                 "added_at, watch_root_id) SELECT i, '/r/file-' || i || '.txt', '/r/file-' || i || '.txt', '/r', "
                 "'file-' || i || '.txt', 'txt', 'file', i * 10, 1000 + i, 1 FROM n;"
                 "INSERT INTO tags (id, name, normalized_name, color, created_at, updated_at) VALUES "
                 "(1, 'Red', 'red', '#ff0000', 1, 1), (2, 'Blue', 'blue', '#0000ff', 1, 1);"
                 "INSERT INTO item_tags (item_id, tag_id, created_at) SELECT id, id % 2 + 1, 1 FROM items;"
                 "INSERT INTO virtual_folders (id, parent_id, name, normalized_name, created_at, updated_at) VALUES "
                 "(1, NULL, 'Work', 'work', 1, 1), (2, 1, 'Drafts', 'drafts', 1, 1), (3, 2, 'Deep', 'deep', 1, 1), "
                 "(4, NULL, 'Drafts', 'drafts', 1, 1), (5, NULL, 'Home', 'home', 1, 1);"
                 "INSERT INTO item_virtual_folders (item_id, folder_id, assigned_at) SELECT id, id % 5 + 1, 1 "
                 "FROM items;"
                 "UPDATE settings SET language = 'en', theme = 'dark';")
           .has_value(),
       "rows");
  must(connection.close().has_value(), "close");
}

// Writes into the closed file as a damaged disk or another program could:
// no constraint judges what is written.
void write_raw(const std::string& path, const std::string& sql, bool keep_in_journal = false) {
  sqlite3* raw = nullptr;
  must(sqlite3_open(path.c_str(), &raw) == SQLITE_OK, "open " + path);
  if (keep_in_journal) sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  exec_raw(raw, "PRAGMA foreign_keys = OFF; PRAGMA ignore_check_constraints = ON; PRAGMA wal_autocheckpoint = 0");
  exec_raw(raw, sql);
  sqlite3_close(raw);
}

std::set<std::string> read_texts(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  const std::string uri = "file:" + path + "?immutable=1";
  must(sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK, "open");
  sqlite3_stmt* stmt = nullptr;
  must(sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK, sql);
  std::set<std::string> out;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    out.insert(text ? reinterpret_cast<const char*>(text) : "NULL");
  }
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  return out;
}

std::set<std::string> ids(int from, int to) {
  std::set<std::string> out;
  for (int i = from; i <= to; ++i) out.insert(std::to_string(i));
  return out;
}

// A library of write_library, damaged by `damage`, that the program's start
// has refused; the recovery is the test's.
struct Refused {
  testing::TempDir home;
  std::string path = home.join("korvane.sqlite3");
  testing::BareApp app;

  explicit Refused(const std::function<void(const std::string&)>& damage) {
    write_library(path);
    damage(path);
    auto refused = commands::initialize_app_in(app.handle, home.path());
    must(!refused && refused.error().code == ErrorCode::DatabaseCorrupt, "the damaged library is refused");
  }
};

// A leaf of the items garbled, so that the start refuses the library whatever
// else was changed: the items on it are lost.
void garble_items_leaf(const std::string& path) { testing::garble_page(path, testing::page_of(path, "items", "leaf", 3).page); }

// Rows read from the pages of one table leaf: the items it holds.
std::set<std::string> items_on_leaf(const std::string& path, int nth) {
  const auto leaf = testing::page_of(path, "items", "leaf", nth);
  return read_texts(path, "SELECT id FROM items WHERE id IN (SELECT id FROM items ORDER BY id LIMIT " +
                              std::to_string(leaf.cells) + " OFFSET (SELECT SUM(ncell) FROM dbstat WHERE name = "
                              "'items' AND pagetype = 'leaf' AND pageno < " + std::to_string(leaf.page) + "))");
}

std::set<std::string> minus(std::set<std::string> whole, const std::set<std::string>& part) {
  for (const auto& p : part) whole.erase(p);
  return whole;
}

// A row the program could not have written and could not read back is not
// kept, whatever table it is in and however well the rest reads; its links
// go with it.
TEST(DamagedLibraryRows, RowsTheConstraintsOrTheReadersRefuseAreNotKept) {
  struct Case {
    const char* name;
    std::string damage;  // makes item 7 such a row
  };
  const Case cases[] = {
      {"a name that is not UTF-8", "UPDATE items SET name = CAST(X'66ff' AS TEXT) WHERE id = 7"},
      {"a size written as text", "UPDATE items SET size_bytes = 'ten' WHERE id = 7"},
      {"a date written as a real number", "UPDATE items SET added_at = 1.5 WHERE id = 7"},
      {"a kind the schema refuses", "UPDATE items SET item_kind = 'link' WHERE id = 7"},
      {"a negative size", "UPDATE items SET size_bytes = -1 WHERE id = 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> lost;
    Refused library([&](const std::string& path) {
      lost = items_on_leaf(path, 3);
      write_raw(path, c.damage);
      garble_items_leaf(path);
    });
    ASSERT_FALSE(lost.contains("7"));
    auto recovered = recover_library(library.app.state);
    ASSERT_TRUE(recovered) << recovered.error().message;
    EXPECT_FALSE(recovered->rows.settings_lost);
    std::set<std::string> kept = minus(ids(1, kItems), lost);
    kept.erase("7");
    EXPECT_EQ(read_texts(library.path, "SELECT id FROM items"), kept);
    EXPECT_EQ(read_texts(library.path, "SELECT item_id FROM item_tags"), kept);
    EXPECT_EQ(read_texts(library.path, "SELECT language || theme FROM settings"), std::set<std::string>{"endark"});
  }
}

// A link whose target was lost goes, a folder whose parent was lost moves to
// the top or goes when its name is taken there, as far down as the losses
// reach, and an item whose root was lost keeps no root.
TEST(DamagedLibraryRows, WhatHungOnALostRowIsMovedOrDropped) {
  struct Case {
    const char* name;
    std::string damage;                            // makes the lost rows unreadable
    std::map<std::string, std::string> folders;    // id -> parent id kept ("NULL" at the top)
    std::set<std::string> roots;                   // the items' roots
  };
  const std::string not_utf8 = "CAST(X'ff' AS TEXT)";
  const Case cases[] = {
      {"a top folder lost: its child's name is taken at the top, its grandchild's is not",
       "UPDATE virtual_folders SET name = " + not_utf8 + " WHERE id = 1",
       {{"3", "NULL"}, {"4", "NULL"}, {"5", "NULL"}},
       {"1"}},
      {"a middle folder lost", "UPDATE virtual_folders SET name = " + not_utf8 + " WHERE id = 2",
       {{"1", "NULL"}, {"3", "NULL"}, {"4", "NULL"}, {"5", "NULL"}},
       {"1"}},
      {"the root lost", "UPDATE watch_roots SET path = " + not_utf8,
       {{"1", "NULL"}, {"2", "1"}, {"3", "2"}, {"4", "NULL"}, {"5", "NULL"}},
       {"NULL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> lost;
    Refused library([&](const std::string& path) {
      lost = items_on_leaf(path, 3);
      write_raw(path, c.damage);
      garble_items_leaf(path);
    });
    auto recovered = recover_library(library.app.state);
    ASSERT_TRUE(recovered) << recovered.error().message;
    std::set<std::string> folders;
    for (const auto& [id, parent] : c.folders) folders.insert(id + "|" + parent);
    EXPECT_EQ(read_texts(library.path, "SELECT id || '|' || ifnull(parent_id, 'NULL') FROM virtual_folders"),
              folders);
    EXPECT_EQ(read_texts(library.path, "SELECT ifnull(watch_root_id, 'NULL') FROM items"), c.roots);
    // Each item kept stays filed in its folder when that folder was kept.
    std::set<std::string> placements;
    for (const std::string& item : minus(ids(1, kItems), lost)) {
      const std::string folder = std::to_string(std::stoi(item) % 5 + 1);
      if (c.folders.contains(folder)) placements.insert(item + "|" + folder);
    }
    EXPECT_EQ(read_texts(library.path, "SELECT item_id || '|' || folder_id FROM item_virtual_folders"), placements);
    EXPECT_EQ(recovered->rows.folders, c.folders.size());
    EXPECT_EQ(read_texts(library.path, "PRAGMA foreign_key_check"), std::set<std::string>{});
  }
}

// The damaged file is read with its journal, so the last commits, which
// lie only there, are recovered; both stay aside as they were.
TEST(DamagedLibraryRows, TheLastCommitsInTheDamagedFilesJournalAreRecovered) {
  std::string journal;
  std::string damaged;
  std::set<std::string> lost;
  Refused library([&](const std::string& path) {
    lost = items_on_leaf(path, 3);
    garble_items_leaf(path);
    write_raw(path,
              "INSERT INTO tags (id, name, normalized_name, color, created_at, updated_at) "
              "VALUES (3, 'Late', 'late', '#00ff00', 2, 2); INSERT INTO item_tags (item_id, tag_id, created_at) "
              "VALUES (1, 3, 2); UPDATE settings SET theme = 'light'",
              true);
    must(exists(path + "-wal"), "the commits are in the journal");
    journal = read_bytes(path + "-wal");
    damaged = read_bytes(path);
  });
  auto recovered = recover_library(library.app.state);
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_EQ(read_texts(library.path, "SELECT name FROM tags"), (std::set<std::string>{"Blue", "Late", "Red"}));
  EXPECT_EQ(read_texts(library.path, "SELECT tag_id FROM item_tags WHERE item_id = 1"),
            (std::set<std::string>{"2", "3"}));
  EXPECT_EQ(read_texts(library.path, "SELECT theme FROM settings"), std::set<std::string>{"light"});
  EXPECT_EQ(read_texts(library.path, "SELECT COUNT(*) FROM items"),
            std::set<std::string>{std::to_string(kItems - lost.size())});
  EXPECT_EQ(read_bytes(recovered->damaged_path), damaged);
  EXPECT_EQ(read_bytes(recovered->damaged_path + "-wal"), journal);
}

// A damaged cell can hold any rowid: a row read under a rowid above its
// neighbours' is not kept under it, and the real row of that rowid is.
TEST(DamagedLibraryRows, ARowReadUnderAStrayRowidLosesOnlyItself) {
  // Above the rows after it (of two bytes, as the rowid it replaces), and
  // above every row of the table.
  for (const std::int64_t stray : {std::int64_t{450}, std::int64_t{5000}}) {
    SCOPED_TRACE(stray);
    std::set<std::string> truth;
    Refused library([&](const std::string& path) {
      truth = read_texts(path, "SELECT id || '|' || name FROM items");
      testing::set_cell_rowid(path, testing::page_of(path, "items", "leaf", 4).page, 0, stray);
    });
    auto recovered = recover_library(library.app.state);
    ASSERT_TRUE(recovered) << recovered.error().message;
    const std::set<std::string> back = read_texts(library.path, "SELECT id || '|' || name FROM items");
    EXPECT_TRUE(std::includes(truth.begin(), truth.end(), back.begin(), back.end()))
        << "every row kept under its own rowid";
    EXPECT_EQ(back.size(), truth.size() - 1) << "the displaced row alone is lost";
  }
}

// The library on a compressed read-only volume (a squashfs loop image)
// whose block holding one page no longer inflates: the disk answers EIO,
// as a failing sector would.
class UnreadablePage {
 public:
  // Packs `folder` (holding the library `name`) into an image, spoils the
  // block of page `page` (1-based) and mounts it; mounted() tells.
  UnreadablePage(const testing::TempDir& dir, const std::string& folder, const std::string& name, std::int64_t page)
      : image_(dir.join("volume.img")), mount_point_(dir.make_dir("volume")) {
    if (::geteuid() != 0) return;
    if (std::system(("mksquashfs '" + folder + "' '" + image_ +
                     "' -b 4096 -no-fragments -noI -no-xattrs -all-root -quiet -no-progress >/dev/null 2>&1")
                        .c_str()) != 0)
      return;
    if (!spoil_block(page)) return;
    mounted_ = std::system(("mount -t squashfs -o loop,ro '" + image_ + "' '" + mount_point_ + "' 2>/dev/null").c_str()) == 0;
    path_ = mount_point_ + "/" + name;
  }
  ~UnreadablePage() {
    if (mounted_) (void)std::system(("umount -d '" + mount_point_ + "' 2>/dev/null").c_str());
  }
  UnreadablePage(const UnreadablePage&) = delete;
  UnreadablePage& operator=(const UnreadablePage&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& path() const { return path_; }

 private:
  // The image's one file comes first in its uncompressed inode table: a
  // basic file inode, its block sizes after its 32 bytes of header.
  bool spoil_block(std::int64_t page) {
    std::fstream image(image_, std::ios::in | std::ios::out | std::ios::binary);
    auto read_u32 = [&](std::uint64_t at) {
      unsigned char b[4] = {};
      image.seekg(static_cast<std::streamoff>(at));
      image.read(reinterpret_cast<char*>(b), 4);
      return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
    };
    const std::uint64_t inode_table = read_u32(64) | std::uint64_t{read_u32(68)} << 32;
    const std::uint64_t inode = inode_table + 2;
    unsigned char type[2] = {};
    image.seekg(static_cast<std::streamoff>(inode));
    image.read(reinterpret_cast<char*>(type), 2);
    if (!image || type[0] != 2 || type[1] != 0) return false;
    std::uint64_t at = read_u32(inode + 16);
    for (std::int64_t block = 0; block + 1 < page; ++block) at += read_u32(inode + 32 + 4 * block) & 0xFFFFFF;
    const std::uint32_t size = read_u32(inode + 32 + 4 * (page - 1));
    if ((size & (1u << 24)) != 0 || (size & 0xFFFFFF) < 16) return false;  // stored as it is: nothing to spoil
    image.seekp(static_cast<std::streamoff>(at + (size & 0xFFFFFF) / 2));
    const char garbage[8] = {'\x55', '\x55', '\x55', '\x55', '\x55', '\x55', '\x55', '\x55'};
    image.write(garbage, sizeof garbage);
    return static_cast<bool>(image);
  }

  std::string image_;
  std::string mount_point_;
  std::string path_;
  bool mounted_ = false;
};

// A page the disk cannot read is damage like a garbled one: the rows around
// it are recovered, only its own are lost.
TEST(DamagedLibraryRows, APageTheDiskCannotReadLosesOnlyItsRows) {
  testing::TempDir dir;
  const std::string folder = dir.make_dir("library");
  const std::string original = folder + "/korvane.sqlite3";
  write_library(original);
  const auto leaf = testing::page_of(original, "items", "leaf", 3);
  const std::set<std::string> truth = read_texts(original, "SELECT id || '|' || name FROM items");
  UnreadablePage volume(dir, folder, "korvane.sqlite3", leaf.page);
  if (!volume.mounted()) GTEST_SKIP() << "a squashfs loop image needs root and mksquashfs";
  {
    // The disk itself refuses the page.
    std::ifstream in(volume.path(), std::ios::binary);
    std::vector<char> bytes(static_cast<std::size_t>(4096 * leaf.page));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_FALSE(in) << "the spoiled block still reads";
  }
  auto rows = db::salvage_library_rows(volume.path(), dir.join("recovered.sqlite3"), dir.join("scratch"));
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->items, static_cast<std::uint64_t>(kItems - leaf.cells));
  EXPECT_GE(rows->unreadable_ranges, 1u);
  const std::set<std::string> back = read_texts(dir.join("recovered.sqlite3"), "SELECT id || '|' || name FROM items");
  EXPECT_TRUE(std::includes(truth.begin(), truth.end(), back.begin(), back.end()));
  EXPECT_EQ(back.size(), truth.size() - static_cast<std::size_t>(leaf.cells));
}

// What did not come back is counted by table: the rows that sat where the
// file was damaged, as the sound file held them, and none when it reads whole.
TEST(DamagedLibraryRows, TheRowsThatDidNotComeBackAreCountedByTable) {
  struct Lost {
    std::int64_t items = 0;
    std::int64_t links = 0;
  };
  struct Case {
    const char* name;
    std::function<Lost(const std::string&)> damage;  // answers the rows it destroys
    std::uint64_t ranges;                            // the damaged parts of the file
  };
  auto zero_leaf = [](const std::string& path, const char* table, int nth) {
    const auto leaf = testing::page_of(path, table, "leaf", nth);
    testing::zero_page(path, leaf.page);
    return leaf.cells;
  };
  const Case cases[] = {
      {"nothing damaged", [](const std::string&) { return Lost{}; }, 0},
      {"a leaf of the items zeroed", [&](const std::string& path) { return Lost{zero_leaf(path, "items", 3), 0}; }, 1},
      {"the first leaf of the items zeroed, below which no rowid reads",
       [&](const std::string& path) { return Lost{zero_leaf(path, "items", 0), 0}; }, 1},
      {"a leaf of the tag links zeroed",
       [&](const std::string& path) { return Lost{0, zero_leaf(path, "item_tags", 1)}; }, 1},
      {"a leaf zeroed and a row elsewhere that the readers refuse",
       [&](const std::string& path) {
         write_raw(path, "UPDATE items SET name = CAST(X'ff' AS TEXT) WHERE id = 7");
         return Lost{zero_leaf(path, "items", 3) + 1, 0};
       },
       1},
      {"the last cells of a leaf no longer counted, so that no read fails",
       [](const std::string& path) {
         testing::drop_last_cells(path, testing::page_of(path, "items", "leaf", 3).page, 5);
         return Lost{5, 0};
       },
       0},
      {"a row read under a stray rowid",
       [](const std::string& path) {
         testing::set_cell_rowid(path, testing::page_of(path, "items", "leaf", 4).page, 0, 5000);
         return Lost{1, 0};
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.join("korvane.sqlite3");
    write_library(path);
    const Lost lost = c.damage(path);
    auto rows = db::salvage_library_rows(path, dir.join("recovered.sqlite3"), dir.join("scratch"));
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(rows->lost_items, static_cast<std::uint64_t>(lost.items));
    EXPECT_EQ(rows->lost_item_tags, static_cast<std::uint64_t>(lost.links));
    EXPECT_EQ(rows->lost_tags + rows->lost_placements + rows->lost_folders + rows->lost_watch_roots, 0u);
    EXPECT_EQ(rows->items, static_cast<std::uint64_t>(kItems - lost.items));
    EXPECT_EQ(rows->unreadable_ranges, c.ranges);
  }
}

// How a recovery of the library file ends, each with what is left on disk.
TEST(DamagedLibraryRecovery, SucceedsWhenAnythingIsReadAndOtherwiseLeavesTheFileAsItWas) {
  struct Case {
    const char* name;
    const char* garbled;  // the table whose only page is garbled, rows and all
    std::string rows;     // written first
    bool recovered;
  };
  const Case cases[] = {
      {"only the settings read", "tags",
       "UPDATE settings SET language = 'en'; INSERT INTO tags (id, name, normalized_name, color, created_at, "
       "updated_at) VALUES (1, 'Red', 'red', '#ff0000', 1, 1)",
       true},
      {"only a root read", "settings",
       "INSERT INTO watch_roots (id, path, normalized_path, recursive, enabled, created_at) "
       "VALUES (1, '/r', '/r', 1, 1, 1)",
       true},
      {"nothing read", "settings", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    const std::string path = home.join("korvane.sqlite3");
    {
      auto opened = db::open_database(path);
      ASSERT_TRUE(opened);
      if (!c.rows.empty()) ASSERT_TRUE(opened->database.connection.exec(c.rows));
      ASSERT_TRUE(opened->database.connection.close());
    }
    testing::garble_page(path, testing::page_of(path, c.garbled, "leaf", 0).page);
    const std::string damaged = read_bytes(path);
    testing::BareApp app;
    ASSERT_FALSE(commands::initialize_app_in(app.handle, home.path()));
    auto recovered = recover_library(app.state);
    EXPECT_EQ(recovered.has_value(), c.recovered);
    EXPECT_TRUE(files_named(home.path(), ".korvane.sqlite3.").empty()) << "no staging file left";
    if (!recovered) {
      EXPECT_NE(recovered.error().message.find(messages::kNothingRecovered), std::string::npos);
      EXPECT_EQ(read_bytes(path), damaged);
      EXPECT_TRUE(files_named(home.path(), "korvane.sqlite3.damaged-").empty());
      continue;
    }
    EXPECT_EQ(read_bytes(recovered->damaged_path), damaged);
    auto opened = commands::initialize_app_in(app.handle, home.path());
    ASSERT_TRUE(opened) << opened.error().message;
    (void)watcher::stop_watcher(app.watcher);
  }
}

// The damaged file bound over itself: it can be read and given a second
// name (as a copy), but the recovered file cannot take its name.
class BoundOverItself {
 public:
  explicit BoundOverItself(std::string path) : path_(std::move(path)) {
    mounted_ = ::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~BoundOverItself() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  BoundOverItself(const BoundOverItself&) = delete;
  BoundOverItself& operator=(const BoundOverItself&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST(DamagedLibraryRecovery, AnInstallThatFailsPutsTheJournalBackBesideTheDamagedFile) {
  std::string journal;
  std::string damaged;
  Refused library([&](const std::string& path) {
    garble_items_leaf(path);
    write_raw(path, "UPDATE settings SET theme = 'light'", true);
    journal = read_bytes(path + "-wal");
    damaged = read_bytes(path);
  });
  Result<RecoverLibraryResult> failed = [&]() -> Result<RecoverLibraryResult> {
    const BoundOverItself bound(library.path);
    if (!bound.mounted()) return validation_error("no bind mount");
    return recover_library(library.app.state);
  }();
  if (!failed && failed.error().message == "no bind mount") {
    GTEST_SKIP() << "bind mounts need root";
  }
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.ends_with(messages::kRecoveryFailed)) << failed.error().message;
  EXPECT_EQ(read_bytes(library.path), damaged);
  ASSERT_TRUE(exists(library.path + "-wal"));
  EXPECT_EQ(read_bytes(library.path + "-wal"), journal);
  EXPECT_TRUE(files_named(library.home.path(), "korvane.sqlite3.damaged-").empty());
  EXPECT_TRUE(files_named(library.home.path(), ".korvane.sqlite3.").empty());
  // And the next try, with nothing in its way, brings the journal's commit.
  auto recovered = recover_library(library.app.state);
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_EQ(read_texts(library.path, "SELECT theme FROM settings"), std::set<std::string>{"light"});
}

// A library installed while the rows were read (the lock is not held over
// the reading) stays, and the damaged file keeps its name.
TEST(DamagedLibraryRecovery, ALibraryOpenedMeanwhileIsNotReplaced) {
  testing::TempDir other;
  bool caught = false;
  for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
    std::string damaged;
    Refused library([&](const std::string& path) {
      garble_items_leaf(path);
      damaged = read_bytes(path);
    });
    std::atomic<bool> done{false};
    Result<RecoverLibraryResult> outcome = validation_error("not run");
    std::thread recovery([&] {
      outcome = recover_library(library.app.state);
      done = true;
    });
    // The staging file appears once the library was found unopened.
    while (!done && files_named(library.home.path(), ".korvane.sqlite3.").empty()) std::this_thread::sleep_for(100us);
    {
      // The damaged file gets its second name under this lock.
      auto guard = library.app.state.library.lock_slot();
      ASSERT_TRUE(guard);
      if (files_named(library.home.path(), "korvane.sqlite3.damaged-").empty() && !done) {
        auto opened = db::open_database(other.join("other-" + std::to_string(attempt) + ".sqlite3"));
        ASSERT_TRUE(opened);
        (*guard)->database = std::move(opened->database);
        caught = true;
      }
    }
    recovery.join();
    if (!caught) continue;
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, messages::kRecoveryNeedsRefusedLibrary);
    EXPECT_EQ(read_bytes(library.path), damaged);
    EXPECT_TRUE(files_named(library.home.path(), "korvane.sqlite3.damaged-").empty());
    EXPECT_TRUE(files_named(library.home.path(), ".korvane.sqlite3.").empty());
  }
  if (!caught) GTEST_SKIP() << "the recovery always ended before the library could be installed";
}

}  // namespace
}  // namespace korvane::backup::damaged_library
