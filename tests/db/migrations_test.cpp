/*
 * Runs the opening of a library file against real SQLite files, from creation and migration to
 * refusal, then checks the schema and the structures derived from its rows. Tests shape a file
 * with raw SQL or damaged bytes, pass it to open_database, and inspect the connection or the error
 * it returns. The derived search, character, tag and text data is compared with plain queries over
 * items and item_tags, first after row-by-row writes through the triggers, then after a full
 * rebuild. Connections and statements are scoped with care, because several tests read, copy or
 * alter the file itself once it is closed.
 */
#include "db/migrations.h"
#include "db/library_file.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "db/database_files.h"
#include "db/text_blocks.h"
#include "support/library.h"
#include "support/temp_dir.h"

namespace korvane::db {
namespace {

// A database file shaped by raw SQL, outside our own open path.
void make_raw(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  // A failed assertion leaves only this helper, and the calling test goes on with whatever file is
  // there.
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
  // The same value as the decimal 1263687246 used in the refusal cases below.
  EXPECT_EQ(pragma(c, "application_id"), 0x4B52564E);
  // SQLite keeps this setting per connection and not in the file, so each open has to turn it on.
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
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "the library is the owner's only";

  // A second open of the same file is not a first run and writes nothing new.
  auto again = open_database(path);
  // The first connection is still open at this point, so the second open also has to work beside
  // it.
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->is_first_run);
}

TEST(Migrations, OlderLibraryWithoutIdentifierIsMigratedAndKeepsIt) {
  testing::TempDir dir;
  const std::string path = dir.join("v3.sqlite3");
  // A version-3 library as an early build wrote it: identifier never set.
  {
    // Builds a current library by the lower-level steps, so the raw SQL below can take it back to
    // version 3.
    auto c = *Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(configure_connection(c));
    ASSERT_TRUE(run_migrations(c));
    // Zero is what SQLite reports for a file whose identifier was never set.
    ASSERT_TRUE(c.exec("PRAGMA application_id = 0"));
  }
  make_raw(path,
           "CREATE TABLE t(x); DROP TABLE t;"
           "ALTER TABLE virtual_folders DROP COLUMN is_pinned;"
           "ALTER TABLE virtual_folders DROP COLUMN color;"
           "PRAGMA user_version = 3;"
           "INSERT INTO virtual_folders(name, normalized_name, created_at, updated_at) VALUES ('A', 'a', 1, 1);");
  // The folder row was written while color and is_pinned did not exist, so the values read below
  // must come from the migration.
  auto opened = open_database(path);
  ASSERT_TRUE(opened) << opened.error().message;
  Connection& c = opened->database.connection;
  EXPECT_EQ(pragma(c, "user_version"), 5);
  // Migrating raises the version but does not stamp an identifier on a file that had none.
  EXPECT_EQ(pragma(c, "application_id"), 0);
  auto stmt = *c.prepare("SELECT color, is_pinned FROM virtual_folders");
  ASSERT_TRUE(stmt.step_row());
  EXPECT_EQ(*stmt.text(0), "#64748b");
  EXPECT_EQ(*stmt.int64(1), 0);
}

TEST(Migrations, RefusalsLeaveTheFileUntouched) {
  // detail_key picks the assertions on the error's details; null means that the error must carry
  // no context at all.
  struct Case {
    const char* name;
    std::string setup;
    ErrorCode code;
    const char* detail_key;
    std::int64_t detail;
    std::string_view message;  // names what is wrong
  };
  // Each setup also creates a table, so the file holds someone's content and is not an empty
  // database. The second has the right identifier and fails on its version alone, 6 being one
  // above the supported 5.
  const Case cases[] = {
      {"foreign identifier", "PRAGMA application_id = 1234; CREATE TABLE other(x);", ErrorCode::MigrationFailed,
       nullptr, 0, messages::kNotALibrary},
      {"newer version", "PRAGMA application_id = 1263687246; PRAGMA user_version = 6; CREATE TABLE other(x);",
       ErrorCode::MigrationFailed, "databaseVersion", 6, "La mise à niveau de la base locale a échoué."},
      {"negative version", "PRAGMA user_version = -1; CREATE TABLE other(x);", ErrorCode::MigrationFailed, "field", 0,
       messages::kVersionDamaged},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::string path = dir.join("other.db");
    make_raw(path, c.setup);
    std::ifstream before_file(path, std::ios::binary);
    // The whole file is kept in memory, so a single changed byte shows, even one in the header.
    const std::string before((std::istreambuf_iterator<char>(before_file)), {});
    auto opened = open_database(path);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().code, c.code) << c.name;
    EXPECT_FALSE(opened.error().recoverable);
    EXPECT_EQ(opened.error().message, c.message) << c.name;
    // The null test comes first, because a string_view must not be built from a null pointer.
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
    // A switch to WAL mode is recorded in the file header, so this comparison would catch it as
    // well.
    EXPECT_EQ(before, after) << c.name << ": refused before anything is written";
    struct stat info{};
    EXPECT_NE(::stat((path + "-wal").c_str(), &info), 0) << c.name << ": no journal switch";
  }
}

TEST(Migrations, NotADatabaseIsCorrupt) {
  testing::TempDir dir;
  // The content must not be empty: SQLite takes a file of zero bytes for a new, valid database.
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
  // Two roots, A and B, each with a child C. The equal normalized names are accepted because the
  // parents differ.
  library.exec(
      "INSERT INTO virtual_folders(id, parent_id, name, normalized_name, created_at, updated_at) VALUES"
      " (1, NULL, 'A', 'a', 1, 1), (2, NULL, 'B', 'b', 1, 1), (3, 1, 'C', 'c', 1, 1), (4, 2, 'C', 'c', 1, 1)");
  // SQLite treats NULLs as distinct in a unique index, so uniqueness on parent and name would not
  // stop a second root 'a'. The schema has to cover roots explicitly.
  EXPECT_FALSE(c.exec("INSERT INTO virtual_folders(parent_id, name, normalized_name, created_at, updated_at)"
                      " VALUES (NULL, 'a', 'a', 1, 1)"));
  // Compared with the root case, this one also checks that the error can be recognised as a
  // uniqueness violation and not just any failure.
  auto sibling = c.exec("INSERT INTO virtual_folders(parent_id, name, normalized_name, created_at, updated_at)"
                        " VALUES (1, 'c', 'c', 1, 1)");
  ASSERT_FALSE(sibling);
  EXPECT_TRUE(sibling.error().is_unique_violation());

  // Item 1 hangs on everything at once: watch root 1, tag 1 and folder 3, which is the child of
  // folder 1. Each delete below cuts one of these ties.
  library.exec(
      "INSERT INTO watch_roots(id, path, normalized_path, recursive, created_at) VALUES (1, '/r', '/r', 1, 1);"
      "INSERT INTO items(id, path, normalized_path, parent_path, name, item_kind, added_at, watch_root_id)"
      " VALUES (1, '/r/a', '/r/a', '/r', 'a', 'file', 1, 1);"
      "INSERT INTO tags(id, name, normalized_name, color, created_at, updated_at) VALUES (1, 't', 't', '#000000', 1, 1);"
      "INSERT INTO item_tags VALUES (1, 1, 1);"
      "INSERT INTO item_virtual_folders VALUES (1, 3, 1);");
  // Losing its watch root must not delete the item; the reference becomes NULL.
  library.exec("DELETE FROM watch_roots WHERE id = 1");
  auto root = *c.prepare("SELECT watch_root_id FROM items WHERE id = 1");
  ASSERT_TRUE(root.step_row());
  EXPECT_TRUE(root.is_null(0));

  // Deleting folder 1 takes child 3 with it, and through it the item's folder link. Folders 2 and
  // 4 remain, hence 2 and 0.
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

// What the queries read besides the schema's tables is derived from them: a
// library written by a build that had none of it (or an older layout of it)
// gets it whole at open, without a schema version of its own, and the index
// rebuild makes it again from the rows.
TEST(DerivedStructures, AreCreatedAtOpenAndRebuiltFromTheRows) {
  testing::TempDir dir;
  const std::string path = dir.join("korvane.sqlite3");
  {
    // The inner scope closes this connection before raw SQL takes the structures out of the file.
    auto opened = open_database(path);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->database.connection.exec(
        "INSERT INTO items (id, path, normalized_path, parent_path, name, extension, item_kind, added_at) VALUES "
        "(1, '/a/École.pdf', '/a/École.pdf', '/a', 'École.pdf', 'pdf', 'file', 1), "
        "(2, '/a/b.txt', '/a/b.txt', '/a', 'b.txt', 'txt', 'file', 1);"
        "INSERT INTO tags (id, name, normalized_name, color, created_at, updated_at) VALUES (1, 'T', 't', '#000000', 1, 1);"
        "INSERT INTO item_tags (item_id, tag_id, created_at) VALUES (1, 1, 1);"));
  }
  // Without the program's functions, as a build before these structures
  // wrote: drop them all, then write a row they would have to know about.
  make_raw(path,
           "DROP TABLE item_search_pending; DROP TABLE item_search; DROP TABLE item_chars; DROP TABLE derived_state; DROP TABLE tagged_item_bits;"
           "DROP INDEX idx_items_parent_path; DROP INDEX idx_items_large_files;"
           "DROP INDEX idx_items_folder_extension; DROP INDEX idx_items_size; DROP INDEX idx_items_added_id;"
           "INSERT INTO items (id, path, normalized_path, parent_path, name, item_kind, added_at) "
           "VALUES (3, '/a/ÉCOLE-2', '/a/ÉCOLE-2', '/a', 'ÉCOLE-2', 'file', 1);"
           "INSERT INTO item_tags (item_id, tag_id, created_at) VALUES (3, 1, 1);");
  // Each query yields one integer in its first column.
  struct Check {
    const char* sql;
    std::int64_t expected;
  };
  // Items 1 and 3 are École.pdf and ÉCOLE-2, both tagged, so "école", "é" and the tagged count all
  // give 2, while "txt" finds item 2 alone. The tag bits start at the low end of the byte: ids 1
  // and 3 give 2 + 8 = 10, which is hex 0A. The last query counts indexes with SQL of their own,
  // the five dropped ones included.
  const Check checks[] = {
      {"SELECT COUNT(*) FROM item_search WHERE item_search MATCH '\"école\"'", 2},
      {"SELECT COUNT(*) FROM item_search WHERE item_search MATCH '\"txt\"'", 1},
      {"SELECT value FROM derived_state WHERE key = 'tagged_items'", 2},
      {"SELECT COUNT(*) FROM item_chars WHERE item_chars MATCH korvane_char_words('é')", 2},
      {"SELECT value FROM derived_state WHERE key = 'version'", 16},
      {"SELECT COUNT(*) FROM item_text_blocks WHERE length(data) > 4", 1},
      {"SELECT COUNT(*) FROM item_text_pending", 0},
      {"SELECT hex(substr(bits, 1, 1)) = '0A' FROM tagged_item_bits WHERE run = 0", 1},
      {"SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'idx_items_%' AND sql IS NOT NULL", 13},
  };
  auto check = [&](Connection& c, const char* when) {
    // Derived structures come and go without touching the schema version.
    EXPECT_EQ(pragma(c, "user_version"), 5) << when;
    for (const auto& k : checks) {
      auto stmt = c.prepare_uncached(k.sql);
      ASSERT_TRUE(stmt) << k.sql;
      ASSERT_TRUE(stmt->step_row()) << k.sql;
      EXPECT_EQ(*stmt->int64(0), k.expected) << when << ": " << k.sql;
    }
  };
  auto reopened = open_database(path);
  ASSERT_TRUE(reopened) << reopened.error().message;
  check(reopened->database.connection, "created at open");

  // An older layout is replaced whole.
  ASSERT_TRUE(reopened->database.connection.exec(
      "UPDATE derived_state SET value = 0 WHERE key = 'version';"
      "UPDATE derived_state SET value = 99 WHERE key = 'tagged_items';"));
  // The version is now 0 and the count a false 99. Only a recount from the rows brings back 2, so
  // keeping the old table would show in the check.
  reopened = open_database(path);
  ASSERT_TRUE(reopened);
  check(reopened->database.connection, "older layout");

  // The version stays current this time, and the explicit rebuild alone has to correct the false
  // count.
  ASSERT_TRUE(reopened->database.connection.exec("UPDATE derived_state SET value = 99 WHERE key = 'tagged_items'"));
  ASSERT_TRUE(rebuild_derived_structures(reopened->database.connection));
  check(reopened->database.connection, "rebuilt");
}

// The triggers keep the search index and the tagged count in step with every
// kind of write, cascades included.
TEST(DerivedStructures, FollowEveryWriteOfTheirRows) {
  testing::TempDir dir;
  auto opened = open_database(dir.join("korvane.sqlite3"));
  ASSERT_TRUE(opened);
  Connection& c = opened->database.connection;
  // Gives -1 when the query fails or has no row, a value no count can take.
  auto value = [&](const std::string& sql) {
    auto stmt = c.prepare_uncached(sql);
    EXPECT_TRUE(stmt) << sql;
    if (!stmt || !stmt->step_row()) return std::int64_t{-1};
    return *stmt->int64(0);
  };
  // group_concat over no rows still returns one row, holding NULL, which becomes an empty string
  // here. A query that fails gives "?", so it does not pass for an empty list.
  auto ids = [&](const std::string& sql) {
    auto stmt = c.prepare_uncached(sql);
    EXPECT_TRUE(stmt) << sql;
    if (!stmt || !stmt->step_row()) return std::string("?");
    return stmt->optional_text(0)->value_or("");
  };
  ASSERT_TRUE(c.exec(
      "INSERT INTO tags (id, name, normalized_name, color, created_at, updated_at) VALUES "
      "(1, 'A', 'a', '#000000', 1, 1), (2, 'B', 'b', '#000000', 1, 1);"));
  // The steps build on each other, so their order matters. After the tag inserts, items 1, 2 and
  // 4097 are tagged, a count of 3. Taking one of item 1's two tags leaves it at 3, and moving item
  // 2's tag to item 3 does too. Deleting item 3 cascades and leaves 2, and deleting tag 2 leaves
  // 0. Later steps insert again, replace a row in place, rename an item and change an id.
  const char* steps[] = {
      "INSERT INTO items (id, path, normalized_path, parent_path, name, extension, item_kind, added_at) VALUES "
      "(1, '/x/Été.txt', '/x/Été.txt', '/x', 'Été.txt', 'txt', 'file', 1), "
      "(2, '/x/Rapport.PDF', '/x/Rapport.PDF', '/x', 'Rapport.PDF', 'pdf', 'file', 1), "
      "(3, '/x/sub', '/x/sub', '/x', 'sub', NULL, 'folder', 1), "
      "(4097, '/x/loin', '/x/loin', '/x', 'loin', NULL, 'file', 1)",
      "INSERT INTO item_tags (item_id, tag_id, created_at) VALUES (1, 1, 1), (1, 2, 1), (2, 1, 1), (4097, 2, 1)",
      "DELETE FROM item_tags WHERE item_id = 1 AND tag_id = 1",
      "UPDATE items SET normalized_path = '/y/ÉTÉ.md', path = '/y/ÉTÉ.md', extension = 'md' WHERE id = 1",
      "UPDATE items SET status = 'missing', size_bytes = 5 WHERE id = 2",
      "UPDATE item_tags SET item_id = 3 WHERE item_id = 2",
      "DELETE FROM items WHERE id = 3",
      "DELETE FROM tags WHERE id = 2",
      "INSERT INTO items (id, path, normalized_path, parent_path, name, item_kind, added_at) "
      "VALUES (3, '/x/été 2', '/x/été 2', '/x', 'été 2', 'file', 1) "
      "ON CONFLICT (id) DO UPDATE SET normalized_path = excluded.normalized_path",
      "REPLACE INTO items (id, path, normalized_path, parent_path, name, item_kind, added_at) "
      "VALUES (2, '/x/pdf.été', '/x/pdf.été', '/x', 'pdf.été', 'file', 1)",
      "UPDATE items SET name = 'abc' WHERE id = 4097",
      "UPDATE items SET id = 200 WHERE id = 1",
  };
  // Each term has at least three characters, the shortest a trigram index can match. Single
  // characters are tested separately against item_chars.
  const char* terms[] = {"été", "txt", "pdf", "rapport", "/x/", ".md", "sub"};
  for (const char* step : steps) {
    ASSERT_TRUE(c.exec(step)) << step;
    // The right-hand side counts each tagged item once, however many tags it has.
    EXPECT_EQ(value("SELECT value FROM derived_state WHERE key = 'tagged_items'"),
              value("SELECT COUNT(*) FROM items i WHERE EXISTS (SELECT 1 FROM item_tags it WHERE it.item_id = i.id)"))
        << step;
    // A run covers 4096 ids in 512 bytes, so item 4097 is bit 1 of run 1. Runs of zeros are left
    // out, because a run may keep its row after its last tagged item is gone, while the expected
    // side has no row for it.
    EXPECT_EQ(ids("SELECT group_concat(run || ':' || hex(bits)) FROM (SELECT run, bits FROM tagged_item_bits "
                  "WHERE bits <> zeroblob(512) ORDER BY run)"),
              ids("SELECT group_concat(run || ':' || hex(bits)) FROM (SELECT item_id / 4096 AS run, "
                  "korvane_id_bits(item_id) AS bits FROM (SELECT DISTINCT item_id FROM item_tags) GROUP BY run "
                  "ORDER BY run)"))
        << step;
    // One character's list in the character index, the search index's
    // texts' end marks included in neither.
    for (const char* character : {"é", "t", "/", "x", " ", "2"}) {
      // The character is pasted between single quotes in both queries, so a quote could not be
      // added to this list as it is.
      const std::string t(character);
      EXPECT_EQ(ids("SELECT group_concat(rowid) FROM (SELECT rowid FROM item_chars WHERE item_chars MATCH "
                    "korvane_char_words('" + t + "') ORDER BY rowid)"),
                ids("SELECT group_concat(id) FROM (SELECT id FROM items WHERE korvane_folded_contains('" + t +
                    "', normalized_path, extension) ORDER BY id)"))
          << step << " / " << character;
    }
    // The text blocks, read with what the triggers left pending and once
    // those are rebuilt, answer what the rows hold.
    for (const bool rebuilt : {false, true}) {
      // The pending pass has to come first, since rebuilding empties the pending list and that
      // state could no longer be tested for this step.
      if (rebuilt) ASSERT_TRUE(rebuild_text_blocks(c, value("SELECT MAX(id) FROM items")));
      const std::string when = std::string(step) + (rebuilt ? " (rebuilt)" : " (pending)");
      for (const char* term : terms) {
        // The set is sized by the largest id and not by the number of rows: four items need room
        // up to 4097.
        IdSet found(value("SELECT MAX(id) FROM items"));
        ASSERT_TRUE(scan_text_blocks(c, term, found));
        // json_array writes the ids between brackets, so the plain list gets the same brackets. No
        // match gives "[]" on both sides.
        EXPECT_EQ(found.json_array(),
                  "[" + ids("SELECT group_concat(id) FROM (SELECT id FROM items WHERE korvane_folded_contains('" +
                            std::string(term) + "', normalized_path, extension) ORDER BY id)") + "]")
            << when << " / " << term;
        // A sample of every block, once none is pending, is the exact share.
        if (rebuilt) {
          // With every block sampled, the estimate has nothing left to guess. After the first step
          // "txt" matches one item of four, so the share is 0.25.
          auto share = sample_text_blocks(c, term, 1);
          ASSERT_TRUE(share);
          const std::int64_t items = value("SELECT COUNT(*) FROM items");
          EXPECT_DOUBLE_EQ(*share, items == 0 ? 0.0 : static_cast<double>(found.size()) / static_cast<double>(items))
              << when << " / " << term;
        }
      }
      // The complement of an empty set also holds ids that have no row, such as 4 to 4096 after
      // the first step. The name order must list existing items only.
      IdSet every(value("SELECT MAX(id) FROM items"));
      every.complement();
      for (const bool asc : {true, false}) {
        // Skips one row and takes up to 10. At most four items exist at a time, so the limit cuts
        // nothing and the expected query can use LIMIT -1, which means no limit in SQLite.
        auto named = name_order_ids(c, every, asc, 1, 10);
        ASSERT_TRUE(named);
        std::string listed;
        for (auto id : *named) listed += (listed.empty() ? "" : ",") + std::to_string(id);
        // Equal names are ordered by id in the same direction as the names, so both orders are
        // fully determined.
        EXPECT_EQ(listed, ids(std::string("SELECT group_concat(id) FROM (SELECT id FROM items ORDER BY name COLLATE "
                                          "NOCASE ") + (asc ? "ASC, id ASC" : "DESC, id DESC") + " LIMIT -1 OFFSET 1)"))
            << when;
      }
      // A few matches lying together, whose own blocks alone are read.
      IdSet few(value("SELECT MAX(id) FROM items"));
      // The same ids are collected as text for the IN list, so the set and the expected query
      // cannot drift apart.
      std::string few_ids;
      for (std::int64_t id = 1; id <= value("SELECT MAX(id) FROM items"); ++id) {
        // Keeps 1 to 3 and 4097 to 4200, two groups far apart. After the last step, item 200 lies
        // between them and must not be listed.
        if (id > 3 && (id < 4097 || id > 4200)) continue;
        few.add(id);
        few_ids += (few_ids.empty() ? "" : ",") + std::to_string(id);
      }
      for (const bool asc : {true, false}) {
        // An offset of 2 makes the skipping itself count: with four matches, only the last two
        // come back.
        auto named = name_order_ids(c, few, asc, 2, 50);
        ASSERT_TRUE(named);
        std::string listed;
        for (auto id : *named) listed += (listed.empty() ? "" : ",") + std::to_string(id);
        EXPECT_EQ(listed, ids("SELECT group_concat(id) FROM (SELECT id FROM items WHERE id IN (" + few_ids +
                              ") ORDER BY name COLLATE NOCASE " + (asc ? "ASC, id ASC" : "DESC, id DESC") +
                              " LIMIT 50 OFFSET 2)"))
            << when << " (few)";
      }
    }
    for (const char* term : terms) {
      const std::string t(term);
      // The double quotes make the term one FTS5 string, so "/" and "." are searched as text and
      // not parsed as query syntax.
      EXPECT_EQ(ids("SELECT group_concat(rowid) FROM (SELECT rowid FROM item_search WHERE item_search MATCH '\"" +
                      t + "\"' ORDER BY rowid)"),
                ids("SELECT group_concat(id) FROM (SELECT id FROM items WHERE korvane_folded_contains('" + t +
                      "', normalized_path, extension) ORDER BY id)"))
          << step << " / " << term;
    }
  }
}

// The bulk rebuild (an older layout at the open, the index rebuild) must
// leave exactly what the triggers build row by row from the same rows: the
// same trigram and character postings, counters, bits, text blocks and
// index settings, and indexes that agree with their table.
TEST(DerivedStructures, ABulkRebuildEqualsWhatTheTriggersBuildRowByRow) {
  testing::TempDir dir;
  const std::string kept = dir.join("kept.sqlite3");
  {
    auto opened = open_database(kept);
    ASSERT_TRUE(opened);
    Connection& c = opened->database.connection;
    ASSERT_TRUE(c.exec("INSERT INTO tags (id, name, normalized_name, color, created_at, updated_at) VALUES "
                       "(1, 'A', 'a', '#000000', 1, 1), (2, 'B', 'b', '#000000', 1, 1)"));
    // Ids with gaps over several runs of tag bits and many text blocks;
    // names with capitals, accents and other scripts, folders, no extension.
    const char* stems[] = {"Rapport", "été", "ÉCOLE", "Straße", "données", "Ωmega", "notes", "x"};
    const char* extensions[] = {"pdf", "TXT", "", "jpeg", "md"};
    {
      auto insert = c.prepare(
          "INSERT INTO items (id, path, normalized_path, parent_path, name, extension, item_kind, size_bytes, added_at, "
          "status) VALUES (?1, ?2, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
      ASSERT_TRUE(insert);
      for (std::int64_t k = 0; k < 1000; ++k) {
        // Ids are unique but not quite ascending: k = 6 gives 37 and k = 7 gives 36. The last one
        // is 5001, so the tag bits cross from run 0 into run 1 at 4096.
        const std::int64_t id = 1 + k * 5 + (k % 7);
        const std::string folder = "/Racine/" + std::string(stems[k % 8]) + "-" + std::to_string(k % 37);
        const std::string ext = extensions[k % 5];
        // The name's stem changes every 8 rows and the folder's on every row, which mixes all the
        // pairs. For k = 9 the path is /Racine/été-9/été 9.md, with id 48.
        const std::string name =
            std::string(stems[(k / 8) % 8]) + " " + std::to_string(k) + (ext.empty() ? "" : "." + ext);
        // ?2 appears twice in the statement, so one bind fills both path and normalized_path.
        insert->bind(1, id).bind(2, folder + "/" + name).bind(3, folder).bind(4, name);
        // An empty extension is stored as NULL, so the rebuild also meets rows without one.
        insert->bind(5, ext.empty() ? std::nullopt : std::optional<std::string>(ext));
        insert->bind(6, k % 11 == 0 ? "folder" : "file").bind(7, k * 977).bind(8, k % 50);
        insert->bind(9, k % 13 == 0 ? "missing" : "available");
        ASSERT_TRUE(insert->run()) << k;
        // A statement that has run must be reset before it takes new values and runs again.
        insert->reset();
      }
    }  // the statement ends before its connection closes
    // The two sets overlap: id 36 divides by both 3 and 4, carries both tags and must count as one
    // tagged item.
    ASSERT_TRUE(c.exec("INSERT INTO item_tags (item_id, tag_id, created_at) SELECT id, 1, 1 FROM items WHERE id % 3 = 0;"
                       "INSERT INTO item_tags (item_id, tag_id, created_at) SELECT id, 2, 1 FROM items WHERE id % 4 = 0;"));
    ASSERT_TRUE(close_database(opened->database));
  }
  // Everything derived, read in one order; the shadow tables' settings too.
  const char* reads[] = {
      "SELECT group_concat(term || ':' || doc || ':' || col || ':' || offset, ' ') FROM (SELECT * FROM "
      "temp.search_postings ORDER BY term, doc, col, offset)",
      "SELECT group_concat(term || ':' || doc, ' ') FROM (SELECT * FROM temp.char_postings ORDER BY term, doc)",
      "SELECT group_concat(k || '=' || v, ' ') FROM (SELECT * FROM item_search_config ORDER BY k)",
      "SELECT group_concat(k || '=' || v, ' ') FROM (SELECT * FROM item_chars_config ORDER BY k)",
      "SELECT group_concat(key || '=' || value, ' ') FROM (SELECT * FROM derived_state ORDER BY key)",
      "SELECT group_concat(run || ':' || hex(bits), ' ') FROM (SELECT * FROM tagged_item_bits "
      "WHERE bits <> zeroblob(512) ORDER BY run)",
      "SELECT group_concat(block || ':' || hex(data), ' ') FROM (SELECT * FROM item_text_blocks ORDER BY block)",
      "SELECT COUNT(*) FROM item_text_pending",
      "SELECT group_concat(name || ':' || sql, ' ') FROM (SELECT name, sql FROM sqlite_master ORDER BY name)",
      "PRAGMA integrity_check",
  };
  auto read_all = [&](Connection& c) {
    // An fts5vocab table of type instance has one row for each occurrence of a term. Creating both
    // in temp keeps them out of the main schema, which is itself one of the things compared.
    EXPECT_TRUE(c.exec("CREATE VIRTUAL TABLE temp.search_postings USING fts5vocab(main, item_search, instance);"
                       "CREATE VIRTUAL TABLE temp.char_postings USING fts5vocab(main, item_chars, instance);"));
    std::vector<std::string> answers;
    for (const char* sql : reads) {
      auto stmt = c.prepare_uncached(sql);
      EXPECT_TRUE(stmt) << sql;
      if (!stmt || !stmt->step_row()) {
        // A failed query still takes its place in the list, so answers and queries keep the same
        // index.
        answers.emplace_back("?");
        continue;
      }
      // Column text is read directly because some queries return a number, which SQLite converts
      // here. The pointer lasts only as long as the statement's current row, so it is copied into
      // a string at once.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->raw(), 0));
      answers.emplace_back(text == nullptr ? "" : text);
    }
    EXPECT_TRUE(c.exec("DROP TABLE temp.search_postings; DROP TABLE temp.char_postings"));
    return answers;
  };
  std::vector<std::string> by_triggers;
  {
    // The open rebuilds the blocks that the row writes left pending.
    auto reopened = open_database(kept);
    ASSERT_TRUE(reopened);
    by_triggers = read_all(reopened->database.connection);
    {
      // Comparing two builds shows only that they agree. This ties the trigger-built count to the
      // rows themselves, so both cannot be wrong in the same way. The block ends the statement
      // before the database closes.
      auto tagged = reopened->database.connection.prepare_uncached(
          "SELECT value = (SELECT COUNT(*) FROM items i WHERE EXISTS (SELECT 1 FROM item_tags t WHERE t.item_id = "
          "i.id)) FROM derived_state WHERE key = 'tagged_items'");
      ASSERT_TRUE(tagged && tagged->step_row());
      EXPECT_EQ(*tagged->int64(0), 1);
    }
    // The copies below take the main file alone, so nothing may remain in a WAL beside it.
    ASSERT_TRUE(close_database(reopened->database));
  }
  ASSERT_EQ(by_triggers.back(), "ok");
  // Empty postings on both sides would compare equal and prove nothing.
  ASSERT_NE(by_triggers[0], "");
  enum class Rebuild { OlderLayoutAtOpen, IndexRebuild };
  for (const Rebuild how : {Rebuild::OlderLayoutAtOpen, Rebuild::IndexRebuild}) {
    const std::string path = dir.join(how == Rebuild::OlderLayoutAtOpen ? "older.sqlite3" : "rebuilt.sqlite3");
    // Both ways start from their own copy of the same trigger-built file, so neither sees what the
    // other rebuilt.
    std::filesystem::copy_file(kept, path);
    // One version lower is enough to pass for an older layout, and the open then rebuilds
    // everything by itself.
    if (how == Rebuild::OlderLayoutAtOpen) make_raw(path, "UPDATE derived_state SET value = value - 1 WHERE key = 'version'");
    auto opened = open_database(path);
    ASSERT_TRUE(opened);
    // The open finds a current version in this copy, so the bulk build has to be asked for.
    if (how == Rebuild::IndexRebuild) ASSERT_TRUE(rebuild_derived_structures(opened->database.connection));
    const auto rebuilt = read_all(opened->database.connection);
    // Checked first, because the loop indexes both lists with the same k.
    ASSERT_EQ(rebuilt.size(), by_triggers.size());
    for (std::size_t k = 0; k < rebuilt.size(); ++k)
      EXPECT_EQ(rebuilt[k], by_triggers[k]) << (how == Rebuild::OlderLayoutAtOpen ? "older layout: " : "rebuild: ") << reads[k];
  }
}

TEST(Integrity, DamagedPagesAreCorrupt) {
  testing::TempDir dir;
  const std::string path = dir.join("damaged.sqlite3");
  std::int64_t damaged_page = 0;
  {
    auto opened = open_database(path);
    ASSERT_TRUE(opened);
    auto& c = opened->database.connection;
    // Takes the file out of WAL mode, so the rows land in the main file and no -wal file can be
    // left over to confuse the last check.
    ASSERT_TRUE(c.exec("PRAGMA journal_mode = DELETE"));
    ASSERT_TRUE(c.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                       "INSERT INTO items (path, normalized_path, parent_path, name, item_kind, added_at) "
                       "SELECT '/r/' || i, '/r/' || i, '/r', hex(randomblob(100)), 'file', 1 FROM n;"));
    {
      // A page the rows are on, wherever the schema's own tables put them.
      auto page = c.prepare_uncached(
          "SELECT pageno FROM dbstat WHERE name = 'items' AND pagetype = 'leaf' LIMIT 1 OFFSET 10");
      // The 2000 names alone take 400,000 characters, close to 100 pages of 4096 bytes, so
      // skipping ten leaf pages still finds one.
      ASSERT_TRUE(page && *page->step());
      damaged_page = *page->int64(0);
    }
    // The statement above has ended with its block, so the connection can close before the bytes
    // are overwritten.
    ASSERT_TRUE(c.close());
  }
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // Page numbers start at 1, so page 12 would begin at byte 4096 * 11 = 45056. The 2000 bytes
    // start 100 into the page and end at 2100, which leaves the neighbouring pages intact. The sum
    // relies on a page size of 4096.
    f.seekp(4096 * (damaged_page - 1) + 100);
    const std::string garbage(2000, '\x5a');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  std::ifstream before_file(path, std::ios::binary);
  const std::string before((std::istreambuf_iterator<char>(before_file)), {});
  auto opened = open_database(path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, ErrorCode::DatabaseCorrupt);
  std::ifstream after_file(path, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(after_file)), {});
  EXPECT_EQ(before, after) << "refused before anything is written";
  struct stat info{};
  EXPECT_NE(::stat((path + "-wal").c_str(), &info), 0) << "no journal switch";
  // The quick check alone finds it: the open runs only that one.
  sqlite3* raw = nullptr;
  // Opened read-only, so this second look cannot alter the file either.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* check = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA quick_check", -1, &check, nullptr), SQLITE_OK);
  const int rc = sqlite3_step(check);
  // The column may be read only when a row came back. A step that fails outright counts as damage,
  // just like a row with any text other than "ok".
  const bool ok = rc == SQLITE_ROW && std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) == "ok";
  EXPECT_FALSE(ok);
  sqlite3_finalize(check);
  sqlite3_close(raw);
}

// Every write transaction of the library goes through its one connection:
// a large one (a scan, a rangement, a restore) leaves a WAL as large as what
// it wrote, which must not stay beside the library.
TEST(Journal, TheWalIsCutBackOnceALargeBatchHasCommitted) {
  testing::TempDir dir;
  const std::string path = dir.join("korvane.sqlite3");
  auto opened = open_database(path);
  ASSERT_TRUE(opened);
  Connection& c = opened->database.connection;
  // A missing WAL counts as 0 bytes, the same as one truncated to nothing.
  auto wal_size = [&] {
    struct stat info{};
    return ::stat((path + "-wal").c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
  };
  // 64 shifted left by 20 is 67,108,864 bytes, so the batch of 800 blobs of 100,000 bytes goes
  // past it.
  constexpr std::int64_t kBound = std::int64_t{64} << 20;
  ASSERT_TRUE(c.exec("CREATE TABLE filler(x)"));
  // A small commit is left to SQLite's usual checkpoints.
  ASSERT_TRUE(c.exec("INSERT INTO filler VALUES (randomblob(1000))"));
  // A WAL that is still there after the small commit shows that not every commit cuts it back.
  EXPECT_GT(wal_size(), 0);
  // 80 MB in one transaction: the WAL passes the bound while it runs.
  ASSERT_TRUE(c.exec("BEGIN IMMEDIATE; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 800) "
                     "INSERT INTO filler SELECT randomblob(100000) FROM n"));
  // Measured before the commit: SQLite writes changed pages to the WAL during the transaction once
  // they no longer fit in its cache.
  EXPECT_GT(wal_size(), kBound);
  // Nothing else is called after this, so the cut has to follow from the commit itself.
  ASSERT_TRUE(c.exec("COMMIT"));
  EXPECT_LE(wal_size(), kBound);
  EXPECT_EQ(wal_size(), 0) << "truncated, not only checkpointed";
  auto rows = c.prepare_uncached("SELECT COUNT(*) FROM filler");
  ASSERT_TRUE(rows && rows->step_row());
  // The 800 large rows and the small one: shrinking the WAL must not lose what was committed.
  EXPECT_EQ(*rows->int64(0), 801);
}

}  // namespace
}  // namespace korvane::db
