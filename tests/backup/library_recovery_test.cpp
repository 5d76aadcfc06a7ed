// Libraries whose rows are damaged, refused at open, then recovered into a
// new library through the program's own start (initialize_app).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>

#include "backup/library_recovery.h"
#include "commands/app.h"
#include "db/library_database.h"
#include "support/backup_files.h"
#include "support/damaged_pages.h"
#include "support/faulty_file_ops.h"
#include "support/test_app.h"

namespace korvane::backup {
namespace {

namespace fs = std::filesystem;
using testing::exists;
using testing::files_named;
using testing::read_bytes;

// Tests ask for items leaf 40 and item_tags leaf 5, so these rows have to spread over many pages;
// with far fewer there would be no such leaf to damage.
constexpr int kItems = 3000;
// The tag links in write_library spell out the modulus 12, so both must change together: with
// fewer tags some links would name tag ids that do not exist.
constexpr int kTags = 12;

void must(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// A classified library: a root, items filed under it, tags, links and a small
// folder tree with placements. Closed, its journal folded in.
void write_library(const std::string& path) {
  // The open has to supply the schema: the script below fills tables it does not create, and its
  // UPDATE of settings counts on a row being there already.
  auto opened = db::open_database(path);
  must(opened.has_value(), "open " + path);
  db::Connection& connection = opened->database.connection;
  // Item 10 as an example: path /r/d10/file-10.txt, size 100, added at 1010, tag 10 % 12 + 1 = 11,
  // a second tag (10 + 5) % 12 + 1 = 4 because 10 divides by 5, and folder 10 % 3 + 1 = 2 because
  // it is even. The shift by 5 keeps the second tag different from the first, so the two inserts
  // cannot make the same pair. That gives 3600 links and 1500 placements.
  must(connection
           .exec("INSERT INTO watch_roots (id, path, normalized_path, recursive, enabled, created_at) "
                 "VALUES (1, '/r', '/r', 1, 1, 1);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(kItems) +
                 ") INSERT INTO items (id, path, normalized_path, parent_path, name, extension, item_kind, size_bytes, "
                 "added_at, watch_root_id) SELECT i, '/r/d' || (i % 40) || '/file-' || i || '.txt', "
                 "'/r/d' || (i % 40) || '/file-' || i || '.txt', '/r/d' || (i % 40), 'file-' || i || '.txt', "
                 "'txt', 'file', i * 10, 1000 + i, 1 FROM n;"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(kTags) +
                 ") INSERT INTO tags (id, name, normalized_name, color, created_at, updated_at) "
                 "SELECT i, 'Tag ' || i, 'tag ' || i, '#112233', 1, 1 FROM n;"
                 "INSERT INTO item_tags (item_id, tag_id, created_at) SELECT id, id % 12 + 1, 1 FROM items;"
                 "INSERT INTO item_tags (item_id, tag_id, created_at) SELECT id, (id + 5) % 12 + 1, 2 FROM items "
                 "WHERE id % 5 = 0;"
                 "INSERT INTO virtual_folders (id, parent_id, name, normalized_name, created_at, updated_at) VALUES "
                 "(1, NULL, 'Work', 'work', 1, 1), (2, 1, 'Drafts', 'drafts', 1, 1), (3, NULL, 'Home', 'home', 1, 1);"
                 "INSERT INTO item_virtual_folders (item_id, folder_id, assigned_at) SELECT id, id % 3 + 1, 1 "
                 "FROM items WHERE id % 2 = 0;"
                 "UPDATE settings SET language = 'en', theme = 'dark';")
           .has_value(),
       "rows");
  // The tests then patch pages of the main file and read it as immutable, which ignores a journal,
  // so a row still waiting there would be missed.
  must(connection.close().has_value(), "close");
}

// Rows of a file, each as one text, by table.
struct Rows {
  std::set<std::string> items, tags, links, placements;
};

// Reads column 0 of each row, so a query has to build one text. That text must not be NULL, as it
// goes straight into a std::string, and one NULL operand makes a whole || expression NULL. Equal
// texts collapse into one.
std::set<std::string> read_texts(sqlite3* raw, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  must(sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK, sql);
  std::set<std::string> out;
  while (sqlite3_step(stmt) == SQLITE_ROW) out.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  return out;
}

// Read as a file nothing changes: no journal files are made beside it.
sqlite3* open_as_it_lies(const std::string& path) {
  sqlite3* raw = nullptr;
  const std::string uri = "file:" + path + "?immutable=1";
  must(sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK, "open " + path);
  return raw;
}

Rows read_rows(const std::string& path) {
  sqlite3* raw = open_as_it_lies(path);
  Rows rows;
  rows.items = read_texts(raw,
                          "SELECT id || '|' || path || '|' || name || '|' || size_bytes || '|' || added_at || '|' || "
                          "watch_root_id FROM items");
  rows.tags = read_texts(raw, "SELECT id || '|' || name FROM tags");
  rows.links = read_texts(raw, "SELECT item_id || '|' || tag_id || '|' || created_at FROM item_tags");
  rows.placements = read_texts(raw, "SELECT item_id || '|' || folder_id FROM item_virtual_folders");
  sqlite3_close(raw);
  return rows;
}

std::string pragma_text(const std::string& path, const char* pragma) {
  sqlite3* raw = open_as_it_lies(path);
  const auto texts = read_texts(raw, pragma);
  sqlite3_close(raw);
  std::string joined;
  for (const auto& text : texts) joined += text;
  return joined;
}

// "17|4|1" gives "17"; a text without a bar comes back whole, because find answers npos.
std::string id_of(const std::string& row) { return row.substr(0, row.find('|')); }

// The links of `truth` whose item is among `items`.
std::set<std::string> links_of(const std::set<std::string>& truth, const std::set<std::string>& items) {
  std::set<std::string> ids;
  for (const auto& item : items) ids.insert(id_of(item));
  std::set<std::string> kept;
  for (const auto& link : truth)
    if (ids.contains(id_of(link))) kept.insert(link);
  return kept;
}

// An empty part passes against anything, so the callers that need an exact loss compare sizes as
// well.
bool contains_all(const std::set<std::string>& whole, const std::set<std::string>& part) {
  return std::includes(whole.begin(), whole.end(), part.begin(), part.end());
}

struct Case {
  const char* name;
  // The pages garbled: (table, nth leaf).
  std::vector<std::pair<const char*, int>> leaves;
};

// Each case goes the whole way: write, note the truth, garble, be refused at open, recover,
// compare, open again. The expected loss comes from the cells counted on the garbled page, not
// from a fixed number, because how many rows fit on a page is up to SQLite.
TEST(LibraryRecovery, BringsBackTheReadableRowsBesideTheDamagedFileKeptWhole) {
  const Case cases[] = {
      {"a leaf of the items", {{"items", 3}}},
      {"a leaf of the tag links", {{"item_tags", 2}}},
      {"leaves of the items, links, placements and tags", {{"items", 10}, {"item_tags", 5},
                                                           {"item_virtual_folders", 1}, {"tags", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    const std::string path = home.join("korvane.sqlite3");
    write_library(path);
    const Rows truth = read_rows(path);
    std::int64_t rows_on_damaged_items = 0;
    std::set<std::string> damaged_tables;
    // All found before any is garbled: dbstat reads the file's b-trees.
    std::vector<std::int64_t> pages;
    for (const auto& [table, nth] : c.leaves) {
      const auto leaf = testing::page_of(path, table, "leaf", nth);
      // A table leaf holds one row per cell, so the cells of the garbled items page are the items
      // that must be missing later.
      if (std::string_view(table) == "items") rows_on_damaged_items += leaf.cells;
      damaged_tables.insert(table);
      pages.push_back(leaf.page);
    }
    for (std::int64_t page : pages) testing::garble_page(path, page);
    const std::string damaged_bytes = read_bytes(path);

    testing::BareApp app;
    // The refused start has to come first: recover_library is given the state and no path, so what
    // it recovers is the library this start was refused.
    auto refused = commands::initialize_app_in(app.handle, home.path());
    ASSERT_FALSE(refused);
    ASSERT_EQ(refused.error().code, ErrorCode::DatabaseCorrupt) << refused.error().message;

    auto recovered = recover_library(app.state);
    ASSERT_TRUE(recovered) << recovered.error().message;
    const db::SalvagedRows& report = recovered->rows;

    // The damaged file, whole and unchanged, beside the recovered one.
    EXPECT_EQ(files_named(home.path(), "korvane.sqlite3.damaged-"), std::vector<std::string>{recovered->damaged_path});
    EXPECT_EQ(read_bytes(recovered->damaged_path), damaged_bytes);
    EXPECT_TRUE(files_named(home.path(), ".korvane.sqlite3.").empty()) << "no staging file left";

    // Every row read is the row that was written; the only items missing are
    // the damaged page's.
    const Rows back = read_rows(path);
    EXPECT_TRUE(contains_all(truth.items, back.items));
    // Together with the subset check this pins the result: altered rows fail the first, further
    // losses fail this one.
    EXPECT_EQ(back.items.size(), truth.items.size() - static_cast<std::size_t>(rows_on_damaged_items));
    EXPECT_EQ(back.tags.size(), damaged_tables.contains("tags") ? 0u : truth.tags.size());
    EXPECT_TRUE(contains_all(links_of(truth.links, back.items), back.links));
    // A link needs its item and its tag, so the exact set can be asked for only when neither the
    // links nor the tags were hit. In the four-table case no tag survives, and links to lost tags
    // have to go too.
    if (!damaged_tables.contains("item_tags") && !damaged_tables.contains("tags")) {
      EXPECT_EQ(back.links, links_of(truth.links, back.items)) << "the links of the items kept, all of them";
    } else {
      EXPECT_LT(back.links.size(), links_of(truth.links, back.items).size());
    }
    EXPECT_TRUE(contains_all(links_of(truth.placements, back.items), back.placements));
    if (!damaged_tables.contains("item_virtual_folders")) {
      EXPECT_EQ(back.placements, links_of(truth.placements, back.items));
    }
    EXPECT_EQ(report.items, back.items.size());
    EXPECT_EQ(report.lost_items, static_cast<std::uint64_t>(rows_on_damaged_items));
    EXPECT_EQ(report.lost_tags, damaged_tables.contains("tags") ? truth.tags.size() : 0u);
    EXPECT_EQ(report.tags, back.tags.size());
    EXPECT_EQ(report.item_tags, back.links.size());
    EXPECT_EQ(report.placements, back.placements.size());
    EXPECT_EQ(report.folders, 3u);
    EXPECT_EQ(report.watch_roots, 1u);
    EXPECT_FALSE(report.settings_lost);
    // Both checks read the file before the program opens it, so they judge what the recovery wrote
    // and not what a later open may have mended.
    EXPECT_EQ(pragma_text(path, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(pragma_text(path, "PRAGMA foreign_key_check"), "");

    // The program opens it, with its settings and its rows.
    auto opened = commands::initialize_app_in(app.handle, home.path());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_FALSE(opened->is_first_run);
    EXPECT_EQ(opened->stats.total_items, report.items);
    EXPECT_EQ(opened->settings.language, Language::En);
    (void)watcher::stop_watcher(app.watcher);
  }
}

// A damaged cell can hold any rowid: one far below its neighbours must not
// pass for the end of a walk from above, nor its row replace the real one.
TEST(LibraryRecovery, ARowidOutOfOrderLosesOnlyItsOwnRow) {
  for (int cell : {0, 3}) {
    SCOPED_TRACE(cell);
    testing::TempDir home;
    const std::string path = home.join("korvane.sqlite3");
    write_library(path);
    const Rows truth = read_rows(path);
    // Rowid 200 belongs to an item stored on a much earlier leaf, so two cells now claim it. If
    // the displaced row won, its path would not match the truth's row 200 and the subset check
    // would fail.
    testing::set_cell_rowid(path, testing::page_of(path, "items", "leaf", 40).page, cell, 200);
    testing::BareApp app;
    ASSERT_FALSE(commands::initialize_app_in(app.handle, home.path()));
    auto recovered = recover_library(app.state);
    ASSERT_TRUE(recovered) << recovered.error().message;
    const Rows back = read_rows(path);
    EXPECT_TRUE(contains_all(truth.items, back.items)) << "the real row 200, not the displaced one";
    EXPECT_EQ(back.items.size(), truth.items.size() - 1);
    EXPECT_EQ(back.links, links_of(truth.links, back.items));
  }
}

// The damaged file's own text is only what names the columns of its pages.
TEST(LibraryRecovery, ATableWhoseSchemaRowNoLongerParsesIsReadUnderTheProgramsDefinition) {
  testing::TempDir home;
  const std::string path = home.join("korvane.sqlite3");
  write_library(path);
  const Rows truth = read_rows(path);
  sqlite3* raw = nullptr;
  must(sqlite3_open(path.c_str(), &raw) == SQLITE_OK, "open");
  // Defensive mode refuses writes to sqlite_master even with writable_schema on, so it is switched
  // off in case the SQLite build turns it on by default.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
  // Changes the stored text alone: the pages of watch_roots still hold their row, which is why a
  // definition from elsewhere is enough to read it.
  must(sqlite3_exec(raw, "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'CREATE TABLE watch_roots (!' "
                         "WHERE name = 'watch_roots'", nullptr, nullptr, nullptr) == SQLITE_OK, "damage");
  sqlite3_close(raw);
  testing::BareApp app;
  ASSERT_FALSE(commands::initialize_app_in(app.handle, home.path()));
  auto recovered = recover_library(app.state);
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_EQ(recovered->rows.watch_roots, 1u) << "read under the program's own definition";
  const Rows back = read_rows(path);
  EXPECT_EQ(back.items, truth.items);
  EXPECT_EQ(back.links, truth.links);
  EXPECT_EQ(back.placements, truth.placements);
  EXPECT_TRUE(files_named(home.path(), ".korvane.sqlite3.").empty()) << "no copy left";
}

// A file limit below the recovered library's size stands for a full disk.
class FileSizeLimit {
 public:
  // The default action of SIGXFSZ ends the process; once it is ignored, a write past the limit
  // fails with EFBIG instead, which the code under test can report. Limit and signal action belong
  // to the whole process, so the object should live no longer than the failing call.
  explicit FileSizeLimit(rlim_t bytes) {
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    // Lowers the soft limit and leaves the hard one, so the destructor may raise it again without
    // special rights.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    // The limit goes back before the signal action, so no write can meet the low limit with the
    // default action restored.
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previous_handler_)(int) = nullptr;
};

TEST(LibraryRecovery, AFailedRecoveryLeavesTheDamagedLibraryInPlaceAndSaysSo) {
  testing::TempDir home;
  const std::string path = home.join("korvane.sqlite3");
  write_library(path);
  testing::garble_page(path, testing::page_of(path, "items", "leaf", 3).page);
  const std::string damaged_bytes = read_bytes(path);
  testing::BareApp app;
  ASSERT_FALSE(commands::initialize_app_in(app.handle, home.path()));

  Result<RecoverLibraryResult> failed = [&] {
    // The limit ends with the lambda, so the checks and the second recovery below run without it.
    // 64 KiB is far less than 3000 items with two paths each need.
    const FileSizeLimit disk_full(64 * 1024);
    return recover_library(app.state);
  }();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.ends_with(messages::kRecoveryFailed)) << failed.error().message;
  EXPECT_TRUE(failed.error().recoverable);
  EXPECT_EQ(std::get<std::string>(*failed.error().detail("databasePath")), path);
  EXPECT_EQ(read_bytes(path), damaged_bytes);
  EXPECT_TRUE(files_named(home.path(), "korvane.sqlite3.damaged-").empty());
  EXPECT_TRUE(files_named(home.path(), ".korvane.sqlite3.").empty()) << "its staging file removed";
  // A failed recovery must leave no library open, as the refused start did; the second call below
  // then goes ahead without another start.
  EXPECT_FALSE(*app.state.library.is_open());

  // With room again, the same library is recovered.
  auto recovered = recover_library(app.state);
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_EQ(read_bytes(recovered->damaged_path), damaged_bytes);
}

// The recovered file cannot take the library's name: the damaged library
// stays in place as it was, with nothing left beside it.
TEST(LibraryRecovery, AnInstallThatFailsLeavesTheDamagedLibraryInPlace) {
  using Op = testing::FaultyFileOps::Op;
  for (Op failing : {Op::HardLink, Op::Replace}) {
    SCOPED_TRACE(static_cast<int>(failing));
    testing::TempDir home;
    const std::string path = home.join("korvane.sqlite3");
    write_library(path);
    testing::garble_page(path, testing::page_of(path, "items", "leaf", 3).page);
    const std::string damaged_bytes = read_bytes(path);
    testing::BareApp app;
    ASSERT_FALSE(commands::initialize_app_in(app.handle, home.path()));
    testing::FaultyFileOps ops;
    ops.fail_call(failing, 1, EIO);
    auto failed = recover_library(app.state, ops);
    ASSERT_FALSE(failed);
    // One call shows that the operation was reached and was not tried again after the error.
    EXPECT_EQ(ops.calls(failing), 1);
    EXPECT_TRUE(failed.error().message.ends_with(messages::kRecoveryFailed)) << failed.error().message;
    EXPECT_EQ(read_bytes(path), damaged_bytes);
    EXPECT_TRUE(files_named(home.path(), "korvane.sqlite3.damaged-").empty()) << "no second name left";
    EXPECT_TRUE(files_named(home.path(), ".korvane.sqlite3.").empty()) << "its staging file removed";
  }
}

TEST(LibraryRecovery, AnOpenLibraryIsNotRecovered) {
  testing::TempDir home;
  write_library(home.join("korvane.sqlite3"));
  testing::BareApp app;
  ASSERT_TRUE(commands::initialize_app_in(app.handle, home.path()));
  // The start succeeded, so there is no refused library to recover; the request must be turned
  // down before a second name for the live file is made.
  auto refused = recover_library(app.state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, messages::kRecoveryNeedsRefusedLibrary);
  EXPECT_TRUE(files_named(home.path(), "korvane.sqlite3.damaged-").empty());
  (void)watcher::stop_watcher(app.watcher);
}

}  // namespace
}  // namespace korvane::backup
