#include "db/library_database.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sqlite3.h>
#include <sys/stat.h>

#include "db/database_files.h"
#include "db/library_file.h"
#include "db/library_repair.h"
#include "db/library_schema.h"
#include "db/migrations.h"
#include "db/watch_roots.h"
#include "db/work_progress.h"
#include "core/error.h"
#include "platform/durable_files.h"
#include "platform/fs_modes.h"

namespace korvane::db {

Result<std::int64_t> read_pragma_int(Connection& connection, std::string_view pragma) {
  auto stmt = KV_TRY(connection.prepare_uncached("PRAGMA " + std::string(pragma)));
  KV_CHECK(stmt.step_row());
  return KV_TRY(stmt.int64(0));
}

namespace {

// SQLite's default autocheckpoint, kept by the hook that replaces it.
constexpr int kCheckpointPages = 1000;
// The size the WAL is brought back to once a large batch has committed.
constexpr std::int64_t kJournalBoundBytes = std::int64_t{64} << 20;

// The progress checks a full check makes per page, measured on generated
// libraries (0.14 at 200,000 items): the check is one statement, the longest
// of a restore.
constexpr std::int64_t kCheckTicksPerThousandPages = 145;

Status run_check(Connection& connection, std::string_view pragma) {
  std::optional<WorkTicks> ticks;
  if (reporting_work()) {
    if (auto pages = read_pragma_int(connection, "page_count"))
      ticks.emplace(*pages * kCheckTicksPerThousandPages / 1000);
  }
  auto stmt = KV_TRY(connection.prepare_uncached(pragma));
  KV_CHECK(stmt.step_row());
  const std::string answer = KV_TRY(stmt.text(0));
  if (answer != "ok") return integrity_error();
  return {};
}

// SQLite's own checkpoint after each commit that leaves at least
// kCheckpointPages in the WAL, as without this hook; and a truncating one
// once the WAL is larger than its bound. Only a large batch (a scan, a
// rangement, a restore) gets there: it cannot be checkpointed while it runs,
// so it leaves a WAL as large as what it wrote. The truncating checkpoint
// waits for readers through the busy handler; one still reading when that
// gives up leaves the WAL to the next commit, which journal_size_limit then
// cuts back to the bound.
int journal_hook(void* bound_pages, sqlite3* db, const char* schema, int pages) {
  if (pages < kCheckpointPages) return SQLITE_OK;
  const bool large = pages > static_cast<int>(reinterpret_cast<std::intptr_t>(bound_pages));
  (void)sqlite3_wal_checkpoint_v2(db, schema, large ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                  nullptr);
  return SQLITE_OK;
}

Status bound_journal(Connection& connection) {
  KV_CHECK(connection.exec("PRAGMA journal_size_limit = " + std::to_string(kJournalBoundBytes)));
  const std::int64_t page_size = KV_TRY(read_pragma_int(connection, "page_size"));
  // A frame is a page and its 24-byte header.
  const std::intptr_t bound_pages = static_cast<std::intptr_t>(kJournalBoundBytes / (page_size + 24));
  sqlite3_wal_hook(connection.raw(), journal_hook, reinterpret_cast<void*>(bound_pages));
  return {};
}

Status trim_large_journal(Connection& connection, const std::string& path) {
  struct stat info{};
  if (::stat((path + "-wal").c_str(), &info) != 0 || info.st_size <= kJournalBoundBytes) return {};
  KV_CHECK(connection.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  return {};
}

}  // namespace

// The trigrams the search index holds, which the item list reads for terms
// of one or two characters; a view of this connection's own that finds the
// index by name when read, so a rebuilt index needs nothing new.
Status create_search_terms(Connection& connection) {
  KV_CHECK(connection.exec(
      "CREATE VIRTUAL TABLE IF NOT EXISTS temp.item_search_terms USING fts5vocab(main, item_search, row)"));
  return {};
}

Status configure_connection(Connection& connection) {
  KV_CHECK(connection.exec("PRAGMA foreign_keys = 1"));
  KV_CHECK(connection.exec("PRAGMA journal_mode = WAL"));
  KV_CHECK(connection.exec("PRAGMA synchronous = NORMAL"));
  KV_CHECK(connection.set_busy_timeout(kBusyTimeoutMs));
  KV_CHECK(bound_journal(connection));
  return create_search_terms(connection);
}

Status configure_read_connection(Connection& connection) {
  KV_CHECK(connection.set_busy_timeout(kBusyTimeoutMs));
  KV_CHECK(connection.exec("PRAGMA mmap_size = 2147418112"));
  return create_search_terms(connection);
}

Status check_integrity(Connection& connection) { return run_check(connection, "PRAGMA integrity_check"); }

Status quick_check(Connection& connection) { return run_check(connection, "PRAGMA quick_check"); }

// On a connection of its own, read-only: there SQLite checks the pages,
// b-trees and records and leaves the CHECK constraints out (values that the
// readers refuse as integrity errors anyway), which on the writer cost a
// fifth of the check at a million items.
Status quick_check_file(const std::string& path) {
  LibraryDatabase checker = KV_TRY(open_database_file(path, FileAccess::ReadOnly));
  return quick_check(checker);
}

namespace {

Result<OpenedDatabase> open_library(const std::string& path, bool create, bool checked, bool is_first_run,
                                    std::optional<platform::FileKey>& created) {
  // Everything that can refuse the file is checked before the read-write
  // open, on connections that write nothing: a refused library, its journal
  // included, is left as it was found (see db/library_file.h).
  // A repair or an update found on the way is reported from the judgment of
  // the damage to the end of the open.
  const WorkScope work(WorkScope::Unnamed{});
  std::optional<std::string> damaged_copy;
  if (!is_first_run && !checked && KV_TRY(check_library_file(path)) == FileCondition::DerivedDamage)
    damaged_copy = KV_TRY(repair_library_file(path));
  // Created by us first, so that the library (and the -wal/-shm files SQLite
  // derives from it) is readable by its owner only.
  if (is_first_run && create) {
    KV_CHECK(platform::create_private_file(path));
    created = platform::file_key(path, /*follow=*/false);
  }
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  Connection connection = KV_TRY(Connection::open(path, flags));
  // Until the open has succeeded, closing the connection must not fold its
  // journal into the file.
  fold_journal_on_close(connection, false);
  KV_CHECK(connection.set_busy_timeout(kBusyTimeoutMs));
  KV_CHECK(configure_connection(connection));
  KV_CHECK(run_migrations(connection));
  // Nothing of the file's own may be left to run once rows are written.
  if (KV_TRY(accept_library_schema(connection, SchemaOrigin::Library)) != SchemaVerdict::Accepted)
    return integrity_error();
  KV_CHECK(ensure_derived_structures(connection));
  KV_CHECK(ensure_library_identity(connection));
  // Rows that an earlier rule gave a non-recursive root at any depth.
  KV_CHECK(queries::reown_items(connection));
  // A journal left large by an earlier process (a crash before its
  // checkpoint, or a build that did not bound it) is brought back now.
  KV_CHECK(trim_large_journal(connection, path));
  fold_journal_on_close(connection, true);
  OpenedDatabase opened;
  opened.database = LibraryDatabase{path, std::move(connection)};
  opened.status = DatabaseStatus{};
  if (damaged_copy) opened.status.integrity = Integrity::Recovered;
  opened.damaged_copy = std::move(damaged_copy);
  opened.is_first_run = is_first_run;
  return opened;
}

// A library this open made and could not finish (a full disk) holds nothing
// of the user's; left behind, the next start would take it for a library
// emptied by accident and refuse it. It goes, with what SQLite made beside
// it, unless the name reaches another file by now.
void remove_unfinished_library(const std::string& path, const platform::FileKey& created) {
  if (platform::file_key(path, /*follow=*/false) != created) return;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) (void)platform::remove_file_if_present(path + suffix);
  (void)platform::remove_file_if_present(path);
}

}  // namespace

Result<OpenedDatabase> open_database(const std::string& path, bool create, bool checked) {
  struct stat info{};
  const bool is_first_run = ::stat(path.c_str(), &info) != 0;
  std::optional<platform::FileKey> created;
  auto opened = open_library(path, create, checked, is_first_run, created);
  if (!opened && created) remove_unfinished_library(path, *created);
  return opened;
}

}  // namespace korvane::db
