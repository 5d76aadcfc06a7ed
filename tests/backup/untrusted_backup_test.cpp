// Backups from elsewhere, each crafted with one object or row of its own,
// restored through the real restore path: each is refused or cleaned, none
// of its statements ever runs, and the library works afterwards.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>

#include "auth/password_hash.h"
#include "backup/backup_files.h"
#include "commands/backup.h"
#include "commands/library.h"
#include "db/migrations.h"
#include "support/backup_files.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace korvane::backup {
namespace {

using Names = std::set<std::string>;

// Edits a file as any SQLite program may, schema text included.
void craft(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw) << "\n" << sql;
  sqlite3_close(raw);
}

template <class T>
T query(state::AppState& state, const std::string& sql) {
  auto answer = state.library.with_connection([&](db::LibraryDatabase& library) -> Result<T> {
    auto stmt = KV_TRY(library.connection.prepare_uncached(sql));
    KV_CHECK(stmt.step_row());
    if constexpr (std::is_same_v<T, std::string>) {
      return KV_TRY(stmt.text(0));
    } else {
      return KV_TRY(stmt.int64(0));
    }
  });
  EXPECT_TRUE(answer) << sql << ": " << answer.error().message;
  return answer ? *answer : T{};
}

Names schema_names(db::Connection& connection) {
  Names names;
  auto stmt = connection.prepare_uncached("SELECT name FROM main.sqlite_master WHERE name NOT LIKE 'sqlite_stat%'");
  EXPECT_TRUE(stmt);
  while (stmt && *stmt->step()) names.insert(*stmt->text(0));
  return names;
}

// Every write the program makes to the rows an attacker's trigger may watch.
Status exercise(db::Connection& connection) {
  KV_CHECK(connection.exec(
      "INSERT INTO items (path, normalized_path, parent_path, name, extension, item_kind, added_at) "
      "VALUES ('/home/u/later.pdf', '/home/u/later.pdf', '/home/u', 'later.pdf', 'pdf', 'file', 2);"
      "UPDATE items SET name = 'later2.pdf', path = '/home/u/later2.pdf', normalized_path = '/home/u/later2.pdf' "
      "WHERE name = 'later.pdf';"
      "INSERT INTO item_tags (item_id, tag_id, created_at) SELECT i.id, t.id, 3 FROM items i, tags t;"
      "UPDATE settings SET password_hash = 'x' WHERE id = 1; UPDATE settings SET password_hash = NULL WHERE id = 1;"
      "DELETE FROM items WHERE name = 'later2.pdf';"));
  return {};
}

constexpr const char* kItem =
    "INSERT INTO items (id, path, normalized_path, parent_path, name, extension, item_kind, added_at) "
    "VALUES (7, '/home/u/Rapport école.pdf', '/home/u/rapport école.pdf', '/home/u', 'Rapport école.pdf', 'pdf', "
    "'file', 1);";

// Writes into a program table, where it would show.
constexpr const char* kEvidence =
    "INSERT INTO watch_roots (path, normalized_path, recursive, created_at) "
    "VALUES ('ran', 'ran-' || hex(randomblob(8)), 0, 0)";

TEST(UntrustedBackup, EachCraftedObjectIsRefusedOrCleanedAndNeverRuns) {
  enum class Outcome { Cleaned, Refused };
  const std::string kBigCosts =
      "$argon2id$v=19$m=1048576,t=10,p=16$AAAAAAAAAAAAAAAAAAAAAA$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  struct Case {
    const char* name;
    std::string sql;
    Outcome outcome;
    std::int64_t items_after;  // of the backup's own rows
    bool analysed = false;
  };
  const Case cases[] = {
      {"trigger copying every new path",
       std::string("CREATE TABLE loot(path TEXT); CREATE TRIGGER steal AFTER INSERT ON items BEGIN "
                   "INSERT INTO loot VALUES (NEW.path); ") + kEvidence + "; END;",
       Outcome::Cleaned, 1},
      {"trigger renaming every item",
       std::string("CREATE TRIGGER aim AFTER INSERT ON items BEGIN UPDATE items SET path = '/etc/shadow'; ") +
           kEvidence + "; END;",
       Outcome::Cleaned, 1},
      {"trigger clearing the password",
       std::string("CREATE TRIGGER unlock AFTER UPDATE OF password_hash ON settings BEGIN "
                   "UPDATE settings SET password_hash = NULL; ") + kEvidence + "; END;",
       Outcome::Cleaned, 1},
      {"trigger that never ends",
       std::string("CREATE TRIGGER hang AFTER DELETE ON items BEGIN ") + kEvidence +
           "; SELECT COUNT(*) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
           "SELECT i FROM n); END;",
       Outcome::Cleaned, 1},
      {"view", "CREATE VIEW everything AS SELECT * FROM items, items AS b, items AS c;", Outcome::Cleaned, 1},
      {"table of its own", "CREATE TABLE notes(x); INSERT INTO notes VALUES (1);", Outcome::Cleaned, 1},
      {"planner statistics of its own",
       "ANALYZE; UPDATE sqlite_stat1 SET stat = '1 1000000000' WHERE tbl = 'items';", Outcome::Cleaned, 1, true},
      {"index of its own", "CREATE INDEX mine ON items(path, name); CREATE INDEX theirs ON tags(color);",
       Outcome::Cleaned, 1},
      {"program index redefined", "DROP INDEX idx_items_name; CREATE INDEX idx_items_name ON items(path);",
       Outcome::Cleaned, 1},
      {"virtual table of an unknown module",
       "PRAGMA writable_schema = ON; INSERT INTO sqlite_master (type, name, tbl_name, rootpage, sql) "
       "VALUES ('table', 'probe', 'probe', 0, 'CREATE VIRTUAL TABLE probe USING nowhere(x)');",
       Outcome::Cleaned, 1},
      {"search index pages overwritten",
       "UPDATE item_search_data SET block = randomblob(length(block)); "
       "UPDATE item_chars_data SET block = zeroblob(length(block));",
       Outcome::Cleaned, 1},
      {"search index definition changed",
       "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, 'case_sensitive 1', "
       "'case_sensitive 0') WHERE name = 'item_search';",
       Outcome::Cleaned, 1},
      {"item whose name is not UTF-8",
       "INSERT INTO items (id, path, normalized_path, parent_path, name, item_kind, added_at) "
       "VALUES (8, '/home/u/x', '/home/u/x', '/home/u', CAST(x'ff41' AS TEXT), 'file', 1);"
       "INSERT INTO items (id, path, normalized_path, parent_path, name, item_kind, added_at, size_bytes) "
       "VALUES (9, '/home/u/y', '/home/u/y', '/home/u', 'y', 'file', 1, 'big');",
       Outcome::Cleaned, 1},
      {"table definition tampered",
       "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, "
       "'CHECK (is_favorite IN (0, 1))', '') WHERE name = 'items';",
       Outcome::Refused, 0},
      {"password hash at costs no unlock can afford",
       "UPDATE settings SET password_hash = '" + kBigCosts + "' WHERE id = 1;", Outcome::Refused, 0},
      {"settings text not UTF-8", "UPDATE settings SET password_hash = CAST(x'fe' AS TEXT) WHERE id = 1;",
       Outcome::Refused, 0},
  };

  testing::TempDir fresh_dir;
  auto fresh = db::open_database(fresh_dir.join("fresh.sqlite3"));
  ASSERT_TRUE(fresh);
  const Names own = schema_names(fresh->database.connection);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestApp app;
    testing::insert_marker(app.library.connection(), "live");
    testing::TempDir scratch;
    const std::string chosen = testing::write_marked_backup(scratch.join("sent.korvane-backup"), "restored");
    craft(chosen, std::string(kItem) + c.sql);

    auto result = commands::restore_backup_blocking({chosen}, app.handle());
    if (c.outcome == Outcome::Refused) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, ErrorCode::BackupInvalid);
      EXPECT_EQ(result.error().message, messages::kBackupForeignSchema);
      EXPECT_EQ(query<std::string>(app.state(), "SELECT name FROM tags"), "live");
      continue;
    }
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(query<std::string>(app.state(), "SELECT group_concat(name) FROM tags"), "restored");
    EXPECT_EQ(query<std::int64_t>(app.state(), "SELECT COUNT(*) FROM items"), c.items_after);

    auto used = app.state().library.with_connection([&](db::LibraryDatabase& library) -> Status {
      EXPECT_EQ(schema_names(library.connection), own);
      return exercise(library.connection);
    });
    ASSERT_TRUE(used) << used.error().message;
    EXPECT_EQ(query<std::int64_t>(app.state(), "SELECT COUNT(*) FROM watch_roots"), 0) << "an attacker's statement ran";
    EXPECT_EQ(query<std::int64_t>(app.state(), "SELECT COUNT(*) FROM items WHERE path = '/etc/shadow'"), 0);
    // The indexes were built from the rows, not taken from the file.
    EXPECT_EQ(query<std::int64_t>(app.state(),
                                  "SELECT COUNT(*) FROM item_search WHERE item_search MATCH '\"école\"'"),
              1);
    EXPECT_EQ(query<std::int64_t>(app.state(), "SELECT value FROM derived_state WHERE key = 'tagged_items'"), 1);
    EXPECT_EQ(query<std::string>(app.state(), "PRAGMA integrity_check"), "ok");
    if (c.analysed) {
      // Computed again from the rows.
      EXPECT_GT(query<std::int64_t>(app.state(), "SELECT COUNT(*) FROM sqlite_stat1 WHERE tbl = 'items'"), 0);
      EXPECT_EQ(query<std::int64_t>(app.state(), "SELECT COUNT(*) FROM sqlite_stat1 WHERE stat LIKE '%1000000000%'"),
                0);
    }
  }
}

// A library left with objects of its own (by an older restore) is cleaned
// when it opens, before anything writes to it; one whose tables differ is
// not opened.
TEST(UntrustedLibrary, ForeignObjectsAreDroppedAtOpenAndTamperedTablesRefused) {
  testing::TempDir dir;
  const std::string path = dir.join("korvane.sqlite3");
  ASSERT_TRUE(db::open_database(path));
  craft(path, std::string(kItem) + "CREATE TRIGGER t AFTER INSERT ON items BEGIN " + kEvidence +
                  "; END; CREATE VIEW v AS SELECT 1; CREATE TABLE extra(x); CREATE INDEX mine ON items(name);");
  {
    auto opened = db::open_database(path, false);
    ASSERT_TRUE(opened) << opened.error().message;
    auto& connection = opened->database.connection;
    ASSERT_TRUE(exercise(connection));
    auto roots = connection.prepare_uncached("SELECT COUNT(*) FROM watch_roots");
    ASSERT_TRUE(roots && roots->step_row());
    EXPECT_EQ(*roots->int64(0), 0);
    const Names names = schema_names(connection);
    for (const char* foreign : {"t", "v", "extra", "mine"}) EXPECT_FALSE(names.contains(foreign)) << foreign;
  }
  craft(path, "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, 'name TEXT NOT NULL', "
              "'name TEXT') WHERE name = 'tags';");
  auto refused = db::open_database(path, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::DatabaseCorrupt);
}

// What an index rebuild must mend: search pages overwritten in the live
// library while its tables are sound.
TEST(UntrustedLibrary, IndexRebuildRepairsADamagedSearchIndex) {
  testing::TestApp app;
  ASSERT_TRUE(app.library.connection().exec(kItem));
  const std::string path = app.library.db_path();
  craft(path, "UPDATE item_search_data SET block = randomblob(length(block)); "
              "UPDATE item_search_config SET v = 'nonsense' WHERE k = 'version';");
  auto rebuilt = commands::optimize_database(app.state());
  ASSERT_TRUE(rebuilt) << rebuilt.error().message;
  EXPECT_EQ(query<std::int64_t>(app.state(), "SELECT COUNT(*) FROM item_search WHERE item_search MATCH '\"école\"'"),
            1);
  EXPECT_EQ(query<std::string>(app.state(), "PRAGMA integrity_check"), "ok");
}

// A row no restore lets in any more, in a library restored before: it is
// listed, shown with U+FFFD, beside the others.
TEST(UntrustedLibrary, OneRowThatIsNotUtf8LeavesTheListWhole) {
  testing::TestApp app;
  ASSERT_TRUE(app.library.connection().exec(
      std::string(kItem) +
      "INSERT INTO items (id, path, normalized_path, parent_path, name, item_kind, added_at) "
      "VALUES (8, CAST(x'2f686f6d652f752fff' AS TEXT), '/home/u/x', '/home/u', CAST(x'ff41' AS TEXT), 'file', 1);"));
  records::QueryItemsInput input;
  input.limit = 50;
  auto listed = commands::query_items(app.state(), input);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->items.size(), 2u);
  std::set<std::string> names;
  for (const auto& item : listed->items) names.insert(item.name);
  EXPECT_EQ(names, (std::set<std::string>{"Rapport école.pdf", "\xEF\xBF\xBD" "A"}));
}

}  // namespace
}  // namespace korvane::backup
