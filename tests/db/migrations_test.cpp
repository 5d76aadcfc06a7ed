#include "db/migrations.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "support/library.h"
#include "support/temp_dir.h"

namespace korvane::db {
namespace {

// A database file shaped by raw SQL, outside our own open path.
void make_raw(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  sqlite3_close(raw);
}

std::int64_t pragma(Connection& c, const char* name) { return *read_pragma_int(c, name); }

TEST(Migrations, NewFileReachesVersionFiveWithDefaults) {
  testing::TempDir dir;
  const std::string path = dir.join("korvane.sqlite3");
  auto opened = open_database(path);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE(opened->is_first_run);
  EXPECT_EQ(opened->status, DatabaseStatus{});
  EXPECT_EQ(opened->database.path, path);
  Connection& c = opened->database.connection;
  EXPECT_EQ(pragma(c, "user_version"), 5);
  EXPECT_EQ(pragma(c, "application_id"), 0x4B52564E);
  EXPECT_EQ(pragma(c, "foreign_keys"), 1);
  auto stmt = *c.prepare(
      "SELECT theme, language, watch_changes, password_hash IS NULL, password_updated_at IS NULL FROM settings");
  ASSERT_TRUE(stmt.step_row());
  EXPECT_EQ(*stmt.text(0), "system");
  EXPECT_EQ(*stmt.text(1), "fr");
  EXPECT_TRUE(*stmt.boolean(3));
  EXPECT_TRUE(*stmt.boolean(4));

  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "the library is the owner's only";

  // A second open of the same file is not a first run and writes nothing new.
  auto again = open_database(path);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->is_first_run);
}

TEST(Migrations, OlderLibraryWithoutIdentifierIsMigratedAndKeepsIt) {
  testing::TempDir dir;
  const std::string path = dir.join("v3.sqlite3");
  // A version-3 library as an early build wrote it: identifier never set.
  {
    auto c = *Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(configure_connection(c));
    ASSERT_TRUE(run_migrations(c));
    ASSERT_TRUE(c.exec("PRAGMA application_id = 0"));
  }
  make_raw(path,
           "CREATE TABLE t(x); DROP TABLE t;"
           "ALTER TABLE virtual_folders DROP COLUMN is_pinned;"
           "ALTER TABLE virtual_folders DROP COLUMN color;"
           "PRAGMA user_version = 3;"
           "INSERT INTO virtual_folders(name, normalized_name, created_at, updated_at) VALUES ('A', 'a', 1, 1);");
  auto opened = open_database(path);
  ASSERT_TRUE(opened) << opened.error().message;
  Connection& c = opened->database.connection;
  EXPECT_EQ(pragma(c, "user_version"), 5);
  EXPECT_EQ(pragma(c, "application_id"), 0);
  auto stmt = *c.prepare("SELECT color, is_pinned FROM virtual_folders");
  ASSERT_TRUE(stmt.step_row());
  EXPECT_EQ(*stmt.text(0), "#64748b");
  EXPECT_EQ(*stmt.int64(1), 0);
}

TEST(Migrations, RefusalsLeaveTheFileUntouched) {
  struct Case {
    const char* name;
    std::string setup;
    ErrorCode code;
    const char* detail_key;
    std::int64_t detail;
  };
  const Case cases[] = {
      {"foreign identifier", "PRAGMA application_id = 1234; CREATE TABLE other(x);", ErrorCode::MigrationFailed,
       nullptr, 0},
      {"newer version", "PRAGMA application_id = 1263687246; PRAGMA user_version = 6; CREATE TABLE other(x);",
       ErrorCode::MigrationFailed, "databaseVersion", 6},
      {"negative version", "PRAGMA user_version = -1; CREATE TABLE other(x);", ErrorCode::MigrationFailed, "field", 0},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::string path = dir.join("other.db");
    make_raw(path, c.setup);
    std::ifstream before_file(path, std::ios::binary);
    const std::string before((std::istreambuf_iterator<char>(before_file)), {});
    auto opened = open_database(path);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().code, c.code) << c.name;
    EXPECT_FALSE(opened.error().recoverable);
    EXPECT_EQ(opened.error().message, "La mise à niveau de la base locale a échoué.");
    if (c.detail_key != nullptr && std::string_view(c.detail_key) == "databaseVersion") {
      EXPECT_EQ(std::get<std::int64_t>(*opened.error().detail("databaseVersion")), 6);
      EXPECT_EQ(std::get<std::int64_t>(*opened.error().detail("supportedVersion")), 5);
    } else if (c.detail_key != nullptr) {
      EXPECT_EQ(std::get<std::string>(*opened.error().detail("field")), "user_version");
    } else {
      EXPECT_FALSE(opened.error().context);
    }
    std::ifstream after_file(path, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(after_file)), {});
    EXPECT_EQ(before, after) << c.name << ": refused before anything is written";
    struct stat info{};
    EXPECT_NE(::stat((path + "-wal").c_str(), &info), 0) << c.name << ": no journal switch";
  }
}

TEST(Migrations, NotADatabaseIsCorrupt) {
  testing::TempDir dir;
  const std::string path = dir.write("junk.sqlite3", std::string(4096, 'x'));
  auto opened = open_database(path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, ErrorCode::DatabaseCorrupt);
  EXPECT_FALSE(opened.error().recoverable);
}

TEST(Migrations, MissingFileIsRefusedWhenCreationIsOff) {
  testing::TempDir dir;
  auto opened = open_database(dir.join("absent.sqlite3"), /*create=*/false);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, ErrorCode::DatabaseUnavailable);
}

TEST(Schema, UniquenessAndCascadesHold) {
  testing::TempLibrary library;
  Connection& c = library.connection();
  library.exec(
      "INSERT INTO virtual_folders(id, parent_id, name, normalized_name, created_at, updated_at) VALUES"
      " (1, NULL, 'A', 'a', 1, 1), (2, NULL, 'B', 'b', 1, 1), (3, 1, 'C', 'c', 1, 1), (4, 2, 'C', 'c', 1, 1)");
  EXPECT_FALSE(c.exec("INSERT INTO virtual_folders(parent_id, name, normalized_name, created_at, updated_at)"
                      " VALUES (NULL, 'a', 'a', 1, 1)"));
  auto sibling = c.exec("INSERT INTO virtual_folders(parent_id, name, normalized_name, created_at, updated_at)"
                        " VALUES (1, 'c', 'c', 1, 1)");
  ASSERT_FALSE(sibling);
  EXPECT_TRUE(sibling.error().is_unique_violation());

  library.exec(
      "INSERT INTO watch_roots(id, path, normalized_path, recursive, created_at) VALUES (1, '/r', '/r', 1, 1);"
      "INSERT INTO items(id, path, normalized_path, parent_path, name, item_kind, added_at, watch_root_id)"
      " VALUES (1, '/r/a', '/r/a', '/r', 'a', 'file', 1, 1);"
      "INSERT INTO tags(id, name, normalized_name, color, created_at, updated_at) VALUES (1, 't', 't', '#000000', 1, 1);"
      "INSERT INTO item_tags VALUES (1, 1, 1);"
      "INSERT INTO item_virtual_folders VALUES (1, 3, 1);");
  library.exec("DELETE FROM watch_roots WHERE id = 1");
  auto root = *c.prepare("SELECT watch_root_id FROM items WHERE id = 1");
  ASSERT_TRUE(root.step_row());
  EXPECT_TRUE(root.is_null(0));

  library.exec("DELETE FROM virtual_folders WHERE id = 1");
  auto count = *c.prepare("SELECT (SELECT COUNT(*) FROM virtual_folders), (SELECT COUNT(*) FROM item_virtual_folders)");
  ASSERT_TRUE(count.step_row());
  EXPECT_EQ(*count.int64(0), 2);
  EXPECT_EQ(*count.int64(1), 0);

  library.exec("DELETE FROM items WHERE id = 1");
  auto links = *c.prepare("SELECT COUNT(*) FROM item_tags");
  ASSERT_TRUE(links.step_row());
  EXPECT_EQ(*links.int64(0), 0);
}

TEST(Integrity, DamagedPagesAreCorrupt) {
  testing::TempDir dir;
  const std::string path = dir.join("damaged.sqlite3");
  {
    auto opened = open_database(path);
    ASSERT_TRUE(opened);
    auto& c = opened->database.connection;
    ASSERT_TRUE(c.exec("PRAGMA journal_mode = DELETE"));
    ASSERT_TRUE(c.exec("CREATE TABLE filler(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                       "WHERE i < 2000) INSERT INTO filler SELECT randomblob(200) FROM n; CREATE INDEX fi ON filler(x);"));
    ASSERT_TRUE(c.close());
  }
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096 * 40 + 100);
    const std::string garbage(2000, '\x5a');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  auto opened = open_database(path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, ErrorCode::DatabaseCorrupt);
}

}  // namespace
}  // namespace korvane::db
