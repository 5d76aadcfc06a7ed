// Backups from elsewhere, each crafted with one object or row of its own,
// restored through the real restore path: each is refused or cleaned, none
// of its statements ever runs, and the library works afterwards.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "auth/password_hash.h"
#include "backup/backup_files.h"
#include "commands/backup.h"
#include "commands/library.h"
#include "commands/scans.h"
#include "backup/foreign_backup.h"
#include "backup/restore.h"
#include "db/library_database.h"
#include "support/backup_files.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace korvane::backup {
namespace {

using Names = std::set<std::string>;

// Edits a file as any SQLite program may, schema text included.
void craft(const std::string& path, const std::string& sql) {
  // The file is opened through plain SQLite, not the program's database layer, so whatever that
  // layer does on opening is not applied here. An ASSERT in this helper returns from craft alone:
  // a failed edit marks the test as failed, but the calling test carries on.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw) << "\n" << sql;
  sqlite3_close(raw);
}

// Runs sql on the app's live library inside with_connection and returns the first column of its
// first row. On failure it records a test failure and returns an empty T, so a caller comparing
// with 0 may see its own check pass while the test still fails here.
template <class T>
T query(state::AppState& state, const std::string& sql) {
  auto answer = state.library.with_connection([&](db::LibraryDatabase& library) -> Result<T> {
    auto stmt = KV_TRY(library.connection.prepare_uncached(sql));
    KV_CHECK(stmt.step_row());
    // The branch not taken is discarded for each T, which lets one lambda return either type.
    // Types other than std::string are read as 64-bit integers.
    if constexpr (std::is_same_v<T, std::string>) {
      return KV_TRY(stmt.text(0));
    } else {
      return KV_TRY(stmt.int64(0));
    }
  });
  EXPECT_TRUE(answer) << sql << ": " << answer.error().message;
  return answer ? *answer : T{};
}

// Collects the names of tables, indexes, views and triggers alike, so comparing two sets shows a
// missing object as well as an extra one.
Names schema_names(db::Connection& connection) {
  Names names;
  // Statistics tables are left out because they exist only once ANALYZE has run, which would make
  // two otherwise equal libraries differ.
  auto stmt = connection.prepare_uncached("SELECT name FROM main.sqlite_master WHERE name NOT LIKE 'sqlite_stat%'");
  EXPECT_TRUE(stmt);
  while (stmt && *stmt->step()) names.insert(*stmt->text(0));
  return names;
}

// Every write the program makes to the rows an attacker's trigger may watch.
Status exercise(db::Connection& connection) {
  // The statements supply the events the crafted triggers wait for: an insert and a delete on
  // items, and an update of password_hash. The rows balance out: the added item is deleted again
  // and the hash ends as NULL. With item 7 and one tag present, the cross join tags two items, and
  // the delete leaves one tagged.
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

// The fixed id 7 leaves 8 and 9 free for the rows some cases add. The accented word in the name is
// what the search checks look for later.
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
  // In the argon2 encoding m counts KiB, so m=1048576 asks for 1 GiB of memory, with t=10 passes
  // over it and p=16 lanes.
  const std::string kBigCosts =
      "$argon2id$v=19$m=1048576,t=10,p=16$AAAAAAAAAAAAAAAAAAAAAA$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  // One crafted backup: sql runs after kItem in the same file. Flawed item rows are expected to be
  // dropped while the rest is kept, but a flaw in the settings row or in a program table's
  // definition is expected to refuse the whole backup.
  struct Case {
    const char* name;
    std::string sql;
    Outcome outcome;
    // Item 7 is the row expected to survive. The non-UTF-8 case holds three items, 7, 8 and 9, and
    // must come out with 1. Refused cases carry 0, which is not read because the loop moves on
    // first.
    std::int64_t items_after;  // of the backup's own rows
    // Set for the case that runs ANALYZE while crafting; it turns on the two statistics checks at
    // the end of the loop.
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

  // Declared before the database opened inside it, so the connection is closed before the
  // directory object is destroyed.
  testing::TempDir fresh_dir;
  auto fresh = db::open_database(fresh_dir.join("fresh.sqlite3"));
  ASSERT_TRUE(fresh);
  // The reference for the cleaned cases: a restored library must hold exactly the names of a newly
  // created one, with nothing added and nothing lost.
  const Names own = schema_names(fresh->database.connection);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestApp app;
    // The tag tells the two libraries apart: "live" afterwards means the current library was left
    // alone, "restored" means the backup took its place.
    testing::insert_marker(app.library.connection(), "live");
    testing::TempDir scratch;
    const std::string chosen = testing::write_marked_backup(scratch.join("sent.korvane-backup"), "restored");
    // kItem goes first, so a trigger created by c.sql does not fire on it. If it did, the evidence
    // row would already be in the backup and the later count of watch_roots would prove nothing.
    craft(chosen, std::string(kItem) + c.sql);

    auto result = commands::restore_backup_blocking({chosen}, app.handle());
    // A refusal must carry both the code and the exact message, and must leave the live library in
    // place. The remaining checks describe a replaced library, hence the continue.
    if (c.outcome == Outcome::Refused) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, ErrorCode::BackupInvalid);
      EXPECT_EQ(result.error().message, messages::kBackupForeignSchema);
      EXPECT_EQ(query<std::string>(app.state(), "SELECT name FROM tags"), "live");
      continue;
    }
    ASSERT_TRUE(result) << result.error().message;
    // group_concat joins the names of all tags, so a tag left over from the live library would
    // show up beside "restored" rather than stay hidden behind the first row.
    EXPECT_EQ(query<std::string>(app.state(), "SELECT group_concat(name) FROM tags"), "restored");
    EXPECT_EQ(query<std::int64_t>(app.state(), "SELECT COUNT(*) FROM items"), c.items_after);

    // The names are compared before the writes, then exercise gives a surviving trigger its chance
    // to fire. The endless trigger waits for the delete in there, so if it were still present this
    // call would not return.
    auto used = app.state().library.with_connection([&](db::LibraryDatabase& library) -> Status {
      EXPECT_EQ(schema_names(library.connection), own);
      return exercise(library.connection);
    });
    ASSERT_TRUE(used) << used.error().message;
    // The crafted files add no watch roots themselves, so a row here can come only from kEvidence
    // in a trigger body. The random part of its normalized_path gives repeated firings different
    // values.
    EXPECT_EQ(query<std::int64_t>(app.state(), "SELECT COUNT(*) FROM watch_roots"), 0) << "an attacker's statement ran";
    EXPECT_EQ(query<std::int64_t>(app.state(), "SELECT COUNT(*) FROM items WHERE path = '/etc/shadow'"), 0);
    // The indexes were built from the rows, not taken from the file.
    EXPECT_EQ(query<std::int64_t>(app.state(),
                                  "SELECT COUNT(*) FROM item_search WHERE item_search MATCH '\"école\"'"),
              1);
    // Checks the stored count after exercise: items 7 and the temporary one were both tagged, then
    // the temporary one was deleted, so 2 must have gone back to 1.
    EXPECT_EQ(query<std::int64_t>(app.state(), "SELECT value FROM derived_state WHERE key = 'tagged_items'"), 1);
    EXPECT_EQ(query<std::string>(app.state(), "PRAGMA integrity_check"), "ok");
    // Both checks are needed: the first shows that statistics exist at all, the second that the
    // row count invented in the crafted sqlite_stat1 is not among them.
    if (c.analysed) {
      // Computed again from the rows.
      EXPECT_GT(query<std::int64_t>(app.state(), "SELECT COUNT(*) FROM sqlite_stat1 WHERE tbl = 'items'"), 0);
      EXPECT_EQ(query<std::int64_t>(app.state(), "SELECT COUNT(*) FROM sqlite_stat1 WHERE stat LIKE '%1000000000%'"),
                0);
    }
  }
}

// A function any expression of a file may call (innocuous, deterministic),
// registered on every connection of the process: a call means that
// something the file defines was evaluated.
std::atomic<int> probe_calls{0};

// Returns 1 as well as counting, because the crafted expressions rely on a true answer. In
// "korvane_probe(x) OR ..." SQLite stops at the 1 and skips the costly right side, and in the CASE
// it takes the cheap THEN branch.
void probe(sqlite3_context* context, int, sqlite3_value**) {
  probe_calls.fetch_add(1);
  sqlite3_result_int(context, 1);
}

// The flags matter to the result. SQLite rejects non-deterministic functions in index expressions
// and generated columns, and refuses functions not marked innocuous in schema expressions when
// trusted_schema is off. Without the flags a count of zero could mean that the call was rejected,
// not that nothing was evaluated. A non-zero return makes opening the connection fail.
int register_probe(sqlite3* db, char**, const sqlite3_api_routines*) {
  return sqlite3_create_function_v2(db, "korvane_probe", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                    nullptr, probe, nullptr, nullptr, nullptr);
}

// Keeps the probe registered for its own lifetime. Connections opened during that time get the
// function; those already open do not, so the object must exist before the connections it is meant
// to observe.
class ProbeOnEveryConnection {
 public:
  // SQLite takes a pointer without parameters but calls it with the signature of register_probe,
  // which is why the cast is there.
  ProbeOnEveryConnection() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(register_probe)); }
  // Cancelling needs the same pointer that was registered. Without it, connections opened by later
  // tests in this process would also get the probe.
  ~ProbeOnEveryConnection() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(register_probe)); }
};

// Each would run for hours or take gigabytes once evaluated; the probe in
// front of each shows whether it was.
TEST(UntrustedBackup, ExpressionsOfTheFileAreNeverEvaluated) {
  enum class Outcome { Cleaned, Refused };
  // The sizes make an evaluation costly. For x = 1 the second case would build a blob of 400000001
  // bytes and then a hex text twice as long, 800000002 characters.
  struct Case {
    const char* name;
    std::string sql;
    Outcome outcome;
  };
  // Never reached on the crafting side: the probe answers true first.
  const Case cases[] = {
      {"CHECK of hours on a table of its own",
       "CREATE TABLE evil(x CHECK (korvane_probe(x) OR x LIKE '%' || printf('%.*c', 100000000 + x, 'a')));"
       "INSERT INTO evil VALUES (1), (2), (3);",
       Outcome::Cleaned},
      {"CHECK of gigabytes on a table of its own",
       "CREATE TABLE big(x CHECK (korvane_probe(x) OR length(hex(zeroblob(400000000 + x))) > 0));"
       "INSERT INTO big VALUES (1), (2), (3);",
       Outcome::Cleaned},
      {"index expression of hours on the items",
       "CREATE INDEX evil ON items(CASE WHEN korvane_probe(name) THEN 1 ELSE name LIKE '%' || printf('%.*c', 100000000 + id, 'a') END);",
       Outcome::Cleaned},
      {"partial index on the tags", "CREATE INDEX evil ON tags(name) WHERE korvane_probe(name);", Outcome::Cleaned},
      {"generated column", "CREATE TABLE gen(x, y AS (korvane_probe(x))); INSERT INTO gen(x) VALUES (1);",
       Outcome::Cleaned},
      {"CHECK slipped into a table of ours",
       "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, 'CHECK (is_favorite IN (0, 1))', "
       "'CHECK (is_favorite IN (0, 1) AND korvane_probe(name))') WHERE name = 'items';",
       Outcome::Refused},
  };
  // Must come before the loop: craft opens its own connection, and the CREATE statements calling
  // korvane_probe would fail there if the function were unknown. It also outlives the app of each
  // round.
  const ProbeOnEveryConnection registered;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestApp app;
    testing::insert_marker(app.library.connection(), "live");
    testing::TempDir scratch;
    const std::string chosen = testing::write_marked_backup(scratch.join("sent.korvane-backup"), "restored");
    // Made with a hostile expression that never fires on the crafting side.
    craft(chosen, std::string(kItem) + c.sql);
    // Crafting itself calls the probe, for example for each of the three rows inserted into evil,
    // so the count starts again here, after craft and before the restore.
    probe_calls = 0;

    auto result = commands::restore_backup_blocking({chosen}, app.handle());
    // Checked ahead of the outcome, so it covers refused files too: even a file that is turned
    // down must not have had its expressions evaluated on the way.
    EXPECT_EQ(probe_calls.load(), 0) << "an expression of the file was evaluated";
    if (c.outcome == Outcome::Refused) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, messages::kBackupForeignSchema);
      EXPECT_EQ(query<std::string>(app.state(), "SELECT name FROM tags"), "live");
      continue;
    }
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(query<std::string>(app.state(), "SELECT group_concat(name) FROM tags"), "restored");
    // Looks at the definitions left in the restored library. An expression could go uncalled
    // during the restore and still be carried along, to run at some later write.
    EXPECT_EQ(query<std::int64_t>(app.state(), "SELECT COUNT(*) FROM sqlite_master WHERE sql LIKE '%korvane_probe%'"),
              0);
    EXPECT_EQ(query<std::string>(app.state(), "PRAGMA integrity_check"), "ok");
  }
}

// Free pages appended to a file as SQLite lays a free list out: trunk pages
// each listing the leaves after them, the leaves left as holes.
void append_sparse_free_list(const std::string& path, std::uint32_t pages) {
  // Works on the raw bytes, so the file must have no open connection and no pending changes
  // elsewhere. Only trunk pages and the header are written; the leaves take up length but no data.
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  unsigned char header[100];
  ASSERT_EQ(::pread(fd, header, sizeof header, 0), 100);
  // Header integers are big-endian: the bytes 00 00 10 00 read as 4096. put is the reverse,
  // writing the highest byte first.
  auto get = [&](int at) {
    return std::uint32_t{header[at]} << 24 | std::uint32_t{header[at + 1]} << 16 | std::uint32_t{header[at + 2]} << 8 |
           header[at + 3];
  };
  auto put = [](unsigned char* to, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) to[k] = static_cast<unsigned char>(value >> (24 - 8 * k));
  };
  // The page size has two bytes in the header, too few for 65536, so the format stores that size
  // as 1.
  const std::uint32_t stored_size = std::uint32_t{header[16]} << 8 | header[17];
  const std::uint32_t page_size = stored_size == 1 ? 65536 : stored_size;
  // The list head and the count are overwritten below, so pages of an earlier list would end up
  // neither used nor listed as free.
  ASSERT_EQ(get(36), 0u) << "the file must start without a free list";
  // Offset 28 holds the number of pages in the file and pages are numbered from 1, so the first
  // new page is one past that number.
  const std::uint32_t first = get(28) + 1;
  // A trunk page is an array of 4-byte numbers whose first two slots are the next trunk and the
  // leaf count. With 4096-byte pages that leaves 1024 - 2 = 1022 leaves.
  const std::uint32_t per_trunk = page_size / 4 - 2;
  std::vector<unsigned char> trunk(page_size);
  // Each round covers one trunk and its leaves, 1023 pages when full. For 2048 pages the trunks
  // sit at first, first + 1023 and first + 2046, with 1022, 1022 and 1 leaves: 1023 + 1023 + 2
  // pages in all. The last trunk gets 0 as its next, which ends the chain.
  for (std::uint32_t at = first; at < first + pages; at += per_trunk + 1) {
    const std::uint32_t leaves = std::min(per_trunk, first + pages - at - 1);
    const std::uint32_t next = at + per_trunk + 1 < first + pages ? at + per_trunk + 1 : 0;
    // The buffer is reused, and a shorter last trunk would otherwise keep leaf numbers of the one
    // before it.
    std::fill(trunk.begin(), trunk.end(), 0);
    put(trunk.data(), next);
    put(trunk.data() + 4, leaves);
    for (std::uint32_t k = 0; k < leaves; ++k) put(trunk.data() + 8 + 4 * k, at + 1 + k);
    ASSERT_EQ(::pwrite(fd, trunk.data(), page_size, static_cast<off_t>(at - 1) * page_size),
              static_cast<ssize_t>(page_size));
  }
  // The leaves of the last trunk lie beyond the last write, so the file has to be extended to the
  // length the header is about to claim.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(first - 1 + pages) * page_size), 0);
  // SQLite relies on the page count at offset 28 only if the change counter at 24 equals the
  // number at 92, so both get the same new value.
  const std::uint32_t counter = get(24) + 1;
  put(header + 24, counter);
  put(header + 92, counter);
  put(header + 28, first - 1 + pages);
  put(header + 32, first);
  put(header + 36, pages);
  ASSERT_EQ(::pwrite(fd, header, sizeof header, 0), 100);
  ::close(fd);
}

// A free list far beyond the rows is refused from the header; a modest one
// is valid but never reaches the library.
TEST(UntrustedBackup, AFreeListOutOfProportionIsRefusedAndAnyOtherLeftBehind) {
  struct Case {
    const char* name;
    // At this page size 196608 pages make 768 MiB and 2048 make 8 MiB. Since the trunks alone are
    // written, the larger file needs 193 of them, well under 1 MiB of data.
    std::uint32_t free_pages;  // of 4096 bytes
    bool refused;
  };
  const Case cases[] = {
      // Below the page that SQLite keeps at 1 GiB.
      {"768 MiB of free pages on a handful of rows", 196608, true},
      {"8 MiB of free pages", 2048, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestApp app;
    testing::insert_marker(app.library.connection(), "live");
    testing::TempDir scratch;
    const std::string chosen = testing::write_marked_backup(scratch.join("sent.korvane-backup"), "restored");
    // A new page size takes effect on an existing file only with the VACUUM after it. VACUUM also
    // leaves no free pages behind, which append_sparse_free_list insists on.
    craft(chosen, std::string(kItem) + "PRAGMA page_size = 4096; VACUUM;");
    append_sparse_free_list(chosen, c.free_pages);

    auto result = commands::restore_backup_blocking({chosen}, app.handle());
    if (c.refused) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, ErrorCode::BackupInvalid);
      EXPECT_EQ(result.error().message, messages::kBackupOutOfProportion);
      EXPECT_EQ(query<std::string>(app.state(), "SELECT name FROM tags"), "live");
      continue;
    }
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(query<std::string>(app.state(), "SELECT group_concat(name) FROM tags"), "restored");
    EXPECT_EQ(query<std::int64_t>(app.state(), "PRAGMA freelist_count"), 0);
    // The limit is 2 MiB, or 512 pages of 4096 bytes. Had the 2048 free pages come along, the
    // library would be over 8 MiB.
    EXPECT_LT(query<std::int64_t>(app.state(), "PRAGMA page_count") * 4096, std::int64_t{2} << 20);
  }
}

// Roots of the author's machine: only one that exists here and may be
// watched stays enabled; the others keep their rows, offline.
TEST(UntrustedBackup, RestoredRootsThatMayNotBeWatchedHereStayDisabledAndOffline) {
  testing::TestApp app;
  testing::TempDir scratch;
  const std::string fine = scratch.make_dir("photos");
  // The directory of the live database. It and a path below it are among the roots that must not
  // stay enabled.
  const std::string data = std::filesystem::path(app.library.db_path()).parent_path().string();
  const std::string chosen = testing::write_marked_backup(scratch.join("sent.korvane-backup"), "restored");
  struct Root {
    std::string path;
    bool enabled_after;
  };
  const Root roots[] = {
      {fine, true}, {"/", false}, {"/proc", false}, {"/sys/kernel", false},
      {data, false}, {data + "/backups", false}, {scratch.join("gone"), false},
  };
  std::string sql;
  int id = 0;
  for (const Root& root : roots) {
    // Roots are numbered from 1 in array order, and each gets one item named after its number. The
    // checking loop below counts the same way, so the two must walk the array alike.
    ++id;
    // The root "/" already ends in a slash: its item becomes "/f2", not "//f2".
    const std::string item = root.path + (root.path == "/" ? "" : "/") + "f" + std::to_string(id);
    // Each root is stored with enabled = 1, so a 0 after the restore must have been set by the
    // restore itself.
    sql += "INSERT INTO watch_roots (id, path, normalized_path, recursive, enabled, created_at) VALUES (" +
           std::to_string(id) + ", '" + root.path + "', '" + root.path + "', 1, 1, 0);" +
           "INSERT INTO items (path, normalized_path, parent_path, name, item_kind, added_at, watch_root_id) VALUES ('" +
           item + "', '" + item + "', '" + root.path + "', 'f" + std::to_string(id) + "', 'file', 1, " +
           std::to_string(id) + ");";
  }
  craft(chosen, sql);

  auto result = commands::restore_backup_blocking({chosen}, app.handle());
  ASSERT_TRUE(result) << result.error().message;
  id = 0;
  for (const Root& root : roots) {
    ++id;
    SCOPED_TRACE(root.path);
    const std::string where = " WHERE watch_root_id = " + std::to_string(id);
    EXPECT_EQ(query<std::int64_t>(app.state(), "SELECT enabled FROM watch_roots WHERE id = " + std::to_string(id)),
              root.enabled_after ? 1 : 0);
    EXPECT_EQ(query<std::string>(app.state(), "SELECT status FROM items" + where),
              root.enabled_after ? "available" : "volume_offline");
  }
  // What the start-up rescan walks.
  auto rescanned = commands::prepare_rescan(app.state(), std::nullopt);
  ASSERT_TRUE(rescanned) << rescanned.error().message;
  // One root out of the seven may remain: the directory that was really created, outside the data
  // directory.
  ASSERT_EQ(rescanned->size(), 1u);
  EXPECT_EQ(rescanned->front().path, fine);
}

// A file whose staging runs past the work its size allows is refused, and
// nothing of the attempt is left.
TEST(UntrustedBackup, AStagingPastItsWorkBudgetIsRefused) {
  testing::TestApp app;
  testing::insert_marker(app.library.connection(), "live");
  testing::TempDir scratch;
  const std::string chosen = testing::write_marked_backup(scratch.join("sent.korvane-backup"), "restored");
  // One recursive statement adds 20000 items, giving the staging real work to do.
  craft(chosen, "INSERT INTO items (path, normalized_path, parent_path, name, item_kind, added_at) "
                "SELECT '/home/u/f' || n, '/home/u/f' || n, '/home/u', 'f' || n, 'file', 1 FROM "
                "(WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 20000) SELECT n FROM k);");
  // Both watcher callbacks do nothing and report success. The test calls backup::restore_backup
  // directly in order to pass its own limits, so it has to supply this argument as well.
  backup::WatcherControl watcher{[] { return Status{}; }, [] { return Status{}; }};
  auto result = backup::restore_backup(app.state(), chosen, watcher, {}, backup::RestoreLimits{0});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, messages::kRestoreTooLong);
  EXPECT_EQ(query<std::string>(app.state(), "SELECT name FROM tags"), "live");
  const std::string data = std::filesystem::path(app.library.db_path()).parent_path().string();
  // Looks through the entries directly inside the data directory for names containing ".restore-",
  // which an abandoned attempt would have left there.
  for (const auto& entry : std::filesystem::directory_iterator(data))
    EXPECT_EQ(entry.path().filename().string().find(".restore-"), std::string::npos) << entry.path();
}

// Two restores side by side would leave whichever ended last.
TEST(UntrustedBackup, ARestoreRequestedWhileOneRunsIsRefused) {
  testing::TestApp app;
  testing::TempDir scratch;
  const std::string first = testing::write_marked_backup(scratch.join("first.korvane-backup"), "first");
  const std::string second = testing::write_marked_backup(scratch.join("second.korvane-backup"), "second");
  // Two signals fix the order of the threads: reached says that the first restore is in its copy
  // step, release lets it go on.
  std::promise<void> reached;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Passed to the first restore alone. It blocks inside StageCopy and lets other steps through. A
  // promise can be set only once, so the hook counts on that step being reported a single time.
  backup::FaultPoint hold = [&](backup::RestoreStep step) -> Status {
    if (step == backup::RestoreStep::StageCopy) {
      reached.set_value();
      released.wait();
    }
    return {};
  };
  std::thread running([&] {
    auto done = commands::restore_backup_blocking({first}, app.handle(), hold);
    EXPECT_TRUE(done) << done.error().message;
  });
  // Without this wait the second request could arrive before the first had started, and the wrong
  // one might be refused.
  reached.get_future().wait();
  auto refused = commands::restore_backup_blocking({second}, app.handle());
  // Release and join come before the assertions. A failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole process.
  release.set_value();
  running.join();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, messages::kRestoreRunning);
  EXPECT_EQ(query<std::string>(app.state(), "SELECT group_concat(name) FROM tags"), "first");
  // Once it has ended, the next one runs.
  auto next = commands::restore_backup_blocking({second}, app.handle());
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(query<std::string>(app.state(), "SELECT group_concat(name) FROM tags"), "second");
}

// A library left with objects of its own (by an older restore) is cleaned
// when it opens, before anything writes to it; one whose tables differ is
// not opened.
TEST(UntrustedLibrary, ForeignObjectsAreDroppedAtOpenAndTamperedTablesRefused) {
  testing::TempDir dir;
  const std::string path = dir.join("korvane.sqlite3");
  // The first open creates the library, and its result is dropped at the end of the statement, so
  // craft does not edit a file still held open by this test.
  ASSERT_TRUE(db::open_database(path));
  craft(path, std::string(kItem) + "CREATE TRIGGER t AFTER INSERT ON items BEGIN " + kEvidence +
                  "; END; CREATE VIEW v AS SELECT 1; CREATE TABLE extra(x); CREATE INDEX mine ON items(name);");
  {
    auto opened = db::open_database(path, false);
    ASSERT_TRUE(opened) << opened.error().message;
    auto& connection = opened->database.connection;
    // The writes come after the open, so a trigger t that survived it would fire on the insert and
    // leave a row in watch_roots.
    ASSERT_TRUE(exercise(connection));
    auto roots = connection.prepare_uncached("SELECT COUNT(*) FROM watch_roots");
    ASSERT_TRUE(roots && roots->step_row());
    EXPECT_EQ(*roots->int64(0), 0);
    const Names names = schema_names(connection);
    for (const char* foreign : {"t", "v", "extra", "mine"}) EXPECT_FALSE(names.contains(foreign)) << foreign;
  }
  // The stored rows still satisfy either definition; only the text of the table differs. The open
  // is expected to fail on that alone.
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
  // The overwritten blocks keep their length, so the damage is in the content and not in the
  // sizes. The index cannot supply the words any more, and a search hit afterwards must come from
  // the items themselves.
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
  // Inserted straight into the live library, because a restore would drop row 8, as the non-UTF-8
  // case above shows.
  ASSERT_TRUE(app.library.connection().exec(
      std::string(kItem) +
      "INSERT INTO items (id, path, normalized_path, parent_path, name, item_kind, added_at) "
      "VALUES (8, CAST(x'2f686f6d652f752fff' AS TEXT), '/home/u/x', '/home/u', CAST(x'ff41' AS TEXT), 'file', 1);"));
  records::QueryItemsInput input;
  input.limit = 50;
  auto listed = commands::query_items(app.state(), input);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->items.size(), 2u);
  // A set makes the comparison independent of the listing order. Because it would also merge equal
  // names, the size is checked first.
  std::set<std::string> names;
  for (const auto& item : listed->items) names.insert(item.name);
  // The byte ff is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD, while 41 stays "A". The
  // literal is split because "A" is a hex digit and would otherwise be read as part of the \xBD
  // escape.
  EXPECT_EQ(names, (std::set<std::string>{"Rapport école.pdf", "\xEF\xBF\xBD" "A"}));
}

}  // namespace
}  // namespace korvane::backup
