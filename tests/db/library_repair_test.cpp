// Libraries damaged in what is derived from their rows, opened through the
// program's own open: rebuilt from their rows with every row kept, the
// damaged file kept beside; damaged rows still refused untouched.
#include "db/library_repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <filesystem>
#include <random>

#include "db/library_database.h"
#include "db/library_file.h"
#include "db/maintenance.h"
#include "db/write_failure_messages.h"
#include "library_damage.h"
#include "library_generator.h"
#include "support/backup_files.h"
#include "support/faulty_file_ops.h"
#include "support/temp_dir.h"

namespace korvane::db {
namespace {

namespace fs = std::filesystem;
using testing::exists;
using testing::read_bytes;
using testing::write_bytes;

// A generated library with tags, links and placements, and free pages.
std::string make_library(const testing::TempDir& dir) {
  // The file does not exist yet, so this open creates the library that is then filled.
  const std::string path = dir.join("made.sqlite3");
  auto opened = open_database(path);
  EXPECT_TRUE(opened);
  bench::LibraryShape shape;
  shape.items = 3000;
  shape.tags = 40;
  shape.watch_roots = 4;
  shape.virtual_folders = 12;
  EXPECT_TRUE(bench::generate_library(opened->database.connection, shape));
  // Up to 300 rows of 3000 random bytes take about a page each. Dropping the table hands those
  // pages to the freelist, which point_freelist_at needs in order to have something to damage.
  EXPECT_TRUE(opened->database.connection.exec(
      "CREATE TABLE scratch AS SELECT randomblob(3000) FROM items LIMIT 300; DROP TABLE scratch;"));
  // library_copy takes this one file and nothing beside it, so the connection must be closed
  // before the path is handed out.
  EXPECT_TRUE(opened->database.connection.close());
  return path;
}

// Made once for the suite.
const std::string& made_library() {
  // The directory is declared before the path because make_library writes into it. Both last until
  // the program ends, and tests must copy the file and never change it.
  static const testing::TempDir dir;
  static const std::string path = make_library(dir);
  return path;
}

// A copy of it as the library of `home`.
std::string library_copy(const std::string& made, const testing::TempDir& home) {
  const std::string path = home.join("korvane.sqlite3");
  fs::copy_file(made, path);
  return path;
}

// Directory order is unspecified, so the result is only compared with an empty list or a list of
// one name.
std::vector<std::string> named(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) found.push_back(name);
  }
  return found;
}

void garble(const std::string& path, std::int64_t page) {
  // The fixed seed gives the same damage on every run. The 2000 bytes start at offset 0, so the
  // page header is hit too.
  std::mt19937_64 random(7);
  bench::garble_page(path, page, 0, 2000, random);
}

// The trunk's first leaf made to name `page`.
void point_freelist_at(const std::string& path, std::uint32_t page) {
  const std::int64_t trunk = bench::freelist_trunks(path).at(0);
  std::string bytes = read_bytes(path);
  // A freelist trunk page holds the number of the next trunk, then a count, each in 4 bytes, and
  // its leaf numbers start at byte 8. Pages count from 1: for trunk page 5 the offset is 4 * 4096
  // + 8 = 16392.
  const std::size_t at = static_cast<std::size_t>(trunk - 1) * 4096 + 8;
  // SQLite stores page numbers with the highest byte first, so k = 0 takes the top 8 bits.
  // 0xffffff00 is written as ff ff ff 00.
  for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<char>((page >> (24 - 8 * k)) & 0xff);
  write_bytes(path, bytes);
}

// A b-tree leaf of the object (not one of its overflow pages).
std::int64_t leaf_page(const std::string& path, const std::string& object) {
  return bench::object_pages(path, object, "leaf").at(0);
}

// The damage function receives the path of the copy, so it looks up the page to spoil in the very
// file it changes.
struct DerivedCase {
  const char* name;
  std::function<void(const std::string&)> damage;
};

TEST(LibraryRepair, DamageToDerivedStructuresIsRepairedWithEveryRowKept) {
  const std::string& made = made_library();
  // The rows of the undamaged library are the reference for every case. The lower bounds that
  // follow keep the comparison from passing on tables that are nearly empty.
  const auto rows = bench::program_rows(made);
  ASSERT_GT(rows.at("items").size(), 2900u);
  ASSERT_GT(rows.at("item_tags").size(), 1000u);
  ASSERT_GT(rows.at("item_virtual_folders").size(), 100u);
  // Taken from the made library, but valid for each copy, since a copy has the same pages at the
  // same numbers.
  const std::int64_t table_page = leaf_page(made, "items");
  const DerivedCase cases[] = {
      {"an index page", [](const std::string& path) { garble(path, leaf_page(path, "idx_items_name")); }},
      {"a unique index page", [](const std::string& path) { garble(path, leaf_page(path, "sqlite_autoindex_items_2")); }},
      {"a search index page", [](const std::string& path) { garble(path, leaf_page(path, "item_search_data")); }},
      {"a character index page", [](const std::string& path) { garble(path, leaf_page(path, "item_chars_data")); }},
      {"a text block page", [](const std::string& path) { garble(path, leaf_page(path, "item_text_blocks")); }},
      {"a freelist naming no page", [](const std::string& path) { point_freelist_at(path, 0xffffff00u); }},
      {"a freelist naming a page of the rows",
       [table_page](const std::string& path) { point_freelist_at(path, static_cast<std::uint32_t>(table_page)); }},
  };
  for (const DerivedCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    const std::string path = library_copy(made, home);
    c.damage(path);
    // If the quick check did not see the damage, the open would have nothing to repair and the
    // case would prove nothing.
    ASSERT_FALSE(quick_check_file(path)) << "the damage is seen";
    // Read before the open, because the repair puts a new file at this path.
    const std::string damaged = read_bytes(path);

    auto opened = open_database(path, false);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->status.integrity, Integrity::Recovered);
    ASSERT_TRUE(opened->damaged_copy);
    EXPECT_TRUE(opened->damaged_copy->starts_with(path + ".damaged-"));
    EXPECT_EQ(read_bytes(*opened->damaged_copy), damaged) << "kept as it was";
    EXPECT_TRUE(check_integrity(opened->database.connection));
    // This is a command to FTS5 and adds no row: the insert fails if the search index is not
    // consistent.
    EXPECT_TRUE(opened->database.connection.exec(
        "INSERT INTO item_search(item_search, rank) VALUES ('integrity-check', 0)"));
    ASSERT_TRUE(opened->database.connection.close());
    EXPECT_EQ(bench::program_rows(path), rows);
    EXPECT_TRUE(named(home.path(), "korvane.sqlite3.repairing").empty());

    // The second open must find a sound file. If the repair had left damage behind, it would
    // answer Recovered again and set another copy aside.
    auto again = open_database(path, false);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->status.integrity, Integrity::Ok) << "sound now: nothing more to repair";
    EXPECT_FALSE(again->damaged_copy);
  }
}

// A session ended without folding its journal in, then an index page of the
// file damaged: the rows of the file and its journal are rebuilt, and the
// journal goes aside with the damaged file.
TEST(LibraryRepair, TheRowsOfTheJournalAreRepairedWithTheFile) {
  const std::string& made = made_library();
  testing::TempDir home;
  const std::string path = library_copy(made, home);
  {
    auto session = open_database(path, false);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->database.connection.exec(
        "INSERT INTO tags (name, normalized_name, color, created_at, updated_at) "
        "VALUES ('from the journal', 'from the journal', '#123456', 1, 1)"));
    // With folding off, closing leaves the new tag in the -wal file. Otherwise the close could
    // move it into the main file, and there would be no journal to repair with.
    fold_journal_on_close(session->database.connection, false);
    ASSERT_TRUE(session->database.connection.close());
  }
  ASSERT_TRUE(exists(path + "-wal"));
  // The damage is done after the session has closed, so no open connection holds its own view of
  // the file.
  garble(path, leaf_page(path, "idx_items_name"));
  const std::string journal = read_bytes(path + "-wal");

  auto opened = open_database(path, false);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->status.integrity, Integrity::Recovered);
  ASSERT_TRUE(opened->damaged_copy);
  EXPECT_EQ(read_bytes(*opened->damaged_copy + "-wal"), journal) << "kept with its file";
  ASSERT_TRUE(opened->database.connection.close());
  const auto rows = bench::program_rows(made);
  const auto held = bench::program_rows(path);
  // The tag of the journal is one row more than the made library has. The other tables compared
  // here must be equal to the reference.
  ASSERT_EQ(held.at("tags").size(), rows.at("tags").size() + 1);
  EXPECT_TRUE(std::any_of(held.at("tags").begin(), held.at("tags").end(),
                          [](const std::string& row) { return row.find("from the journal") != std::string::npos; }));
  EXPECT_EQ(held.at("items"), rows.at("items"));
  EXPECT_EQ(held.at("item_tags"), rows.at("item_tags"));
}

TEST(LibraryRepair, DamagedRowsAreStillRefusedUntouched) {
  const std::string& made = made_library();
  testing::TempDir home;
  const std::string path = library_copy(made, home);
  // This leaf belongs to the items table itself. Its rows cannot be derived from anything else in
  // the file, so the open has to refuse where an index page would be rebuilt.
  garble(path, leaf_page(path, "items"));
  const std::string damaged = read_bytes(path);
  auto refused = open_database(path, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::DatabaseCorrupt);
  EXPECT_EQ(read_bytes(path), damaged);
  // The prefix also matches names such as korvane.sqlite3-wal, .damaged- and .repairing, so a
  // single entry shows that none of them was left.
  EXPECT_EQ(named(home.path(), "korvane.sqlite3"), std::vector<std::string>{"korvane.sqlite3"})
      << "nothing made or set aside beside it";
}

TEST(LibraryRepair, AFailureAtAnyStepLeavesTheLibraryAsItWas) {
  using Op = testing::FaultyFileOps::Op;
  // A case fails in one of two ways: through the step callback once the new file is built, or
  // through the first call of a file operation.
  struct Case {
    const char* name;
    bool fail_built;
    std::optional<Op> failing_op;  // its first call fails
  };
  const Case cases[] = {
      {"the new file fails its last check", true, std::nullopt},
      {"the damaged file gets no second name", false, Op::HardLink},
      {"the new file cannot be renamed over the library", false, Op::Replace},
  };
  const std::string& made = made_library();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    const std::string path = library_copy(made, home);
    garble(path, leaf_page(path, "idx_items_name"));
    const std::string damaged = read_bytes(path);
    testing::FaultyFileOps ops;
    // The first call of the chosen operation fails with EIO; the other operations are not told to
    // fail.
    if (c.failing_op) ops.fail_call(*c.failing_op, 1, EIO);
    // The repair is called directly here, because this is where the callback and the file
    // operations can be passed in.
    auto failed = repair_library_file(
        path,
        [&](RepairStep step) -> Status {
          if (c.fail_built && step == RepairStep::Built) return io_error();
          return {};
        },
        ops);
    ASSERT_FALSE(failed);
    // Exactly one call means that the repair did reach the operation and did not try it again
    // after the failure.
    if (c.failing_op) EXPECT_EQ(ops.calls(*c.failing_op), 1) << "the failure met the step";
    EXPECT_EQ(read_bytes(path), damaged);
    EXPECT_EQ(named(home.path(), "korvane.sqlite3"), std::vector<std::string>{"korvane.sqlite3"})
        << "no new file nor second name left";
    // And the open that follows repairs it.
    auto opened = open_database(path, false);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->status.integrity, Integrity::Recovered);
  }
}

// Damage inside the search index's own data passes the open's quick check:
// what then reads it is told to rebuild the index, which mends it.
TEST(LibraryRepair, ASearchIndexDamagedPastTheQuickCheckPointsAtTheRebuildWhichMendsIt) {
  const std::string& made = made_library();
  testing::TempDir home;
  const std::string path = library_copy(made, home);
  // The last bytes of a leaf: the end of a cell's value, the segment data.
  for (std::int64_t page : bench::object_pages(path, "item_search_data", "leaf")) {
    // Seeding with the page number makes the damage repeatable and yet different from page to
    // page.
    std::mt19937_64 random(static_cast<std::uint64_t>(page));
    bench::garble_page(path, page, 4096 - 64, 64, random);
  }
  auto opened = open_database(path, false);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->status.integrity, Integrity::Ok);
  Connection& connection = opened->database.connection;
  // The same command is run before and after the rebuild: it has to fail first and then pass.
  const std::string check = "INSERT INTO item_search(item_search, rank) VALUES ('integrity-check', 0)";
  auto read = connection.exec(check);
  ASSERT_FALSE(read);
  // The error of the failed check must be mapped to the message about derived damage, which is
  // what leads the user to the rebuild.
  EXPECT_EQ(map_sqlite_error(read.error()).message, kDerivedDamageMessage);
  // optimize_library mends the index through the open connection, with no repair of the file at a
  // new start.
  ASSERT_TRUE(optimize_library(connection));
  EXPECT_TRUE(connection.exec(check));
  ASSERT_TRUE(connection.close());
  EXPECT_EQ(bench::program_rows(path), bench::program_rows(made));
}

// Damaged while open (the start saw none of it): an index page that cannot
// even be cleared for the rebuild in place is left to the next start.
TEST(LibraryRepair, AnIndexTooDamagedToRebuildInPlaceIsLeftToTheNextStart) {
  const std::string& made = made_library();
  testing::TempDir home;
  const std::string path = library_copy(made, home);
  std::string bytes = read_bytes(path);
  const std::int64_t page = leaf_page(path, "idx_items_name");
  // The whole page becomes zeros, its type byte included. Zero is no valid b-tree page type, so
  // SQLite cannot read the page even to empty it. Page n starts at byte (n - 1) * 4096.
  bytes.replace(static_cast<std::size_t>(page - 1) * 4096, 4096, std::string(4096, '\0'));
  write_bytes(path, bytes);
  {
    // Unlike open_database, this open succeeds on the damaged file, so the rebuild is the first to
    // meet the broken page. The block closes the connection before the file is opened again.
    auto connection = bench::open_bench_library(path);
    ASSERT_TRUE(connection) << connection.error().message;
    auto rebuilt = optimize_library(*connection);
    ASSERT_FALSE(rebuilt);
    // The message must send the user to the next start, where the open below does repair the file.
    EXPECT_EQ(rebuilt.error().message, kRepairAtStartMessage);
  }
  auto opened = open_database(path, false);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->status.integrity, Integrity::Recovered);
  ASSERT_TRUE(opened->database.connection.close());
  EXPECT_EQ(bench::program_rows(path), bench::program_rows(made));
}

TEST(LibraryRepair, CheckMessagesOnTheRowsOwnPagesAreNotDerived) {
  // Stands in for the lookup of the pages that hold rows: here they are 7 and 12, and any other
  // page counts as derived.
  const auto table_pages = [](std::int64_t page) { return page == 7 || page == 12; };
  struct Line {
    const char* text;
    bool derived;
  };
  // The same text can go either way by its page number: btreeInitPage() on page 42 is derived, on
  // page 12 it is not. A second reference to a page is derived even when seen from page 7, while a
  // rowid out of order there is not. Messages about NULL or CHECK concern the rows themselves. An
  // unknown message counts as not derived, so it cannot lead to a repair by mistake.
  const Line lines[] = {
      {"*** in database main ***", true},
      {"row 2986 missing from index sqlite_autoindex_items_1", true},
      {"wrong # of entries in index idx_items_name", true},
      {"non-unique entry in index idx_tags_name", true},
      {"Main freelist: invalid page number 608", true},
      {"Page 475 is never used", true},
      {"Page 42: btreeInitPage() returns error code 11", true},
      {"On tree page 40 cell 3: Rowid 99 out of order", true},
      {"On tree page 7 cell 19: 2nd reference to page 302", true},
      {"On tree page 7 cell 141: Rowid 137438953614 out of order", false},
      {"Page 12: btreeInitPage() returns error code 11", false},
      {"Multiple uses for byte 2276 of page 12", false},
      {"Fragmentation of 6 bytes reported as 0 on page 7", false},
      {"NULL value in items.path", false},
      {"CHECK constraint failed in items", false},
      {"something SQLite never said", false},
  };
  for (const Line& line : lines) {
    EXPECT_EQ(check_message_is_derived(line.text, table_pages), line.derived) << line.text;
  }
}

}  // namespace
}  // namespace korvane::db
