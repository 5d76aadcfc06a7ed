/*
 * Opens, copies and tunes SQLite database files. Both copy functions open the target, move the
 * pages with one shared backup loop, then switch the target to a rollback journal and close it;
 * only write_database_copy holds a snapshot of its source and renews the copy's identity. Settings
 * for bulk work either stay on the connection or are put back by an object that remembers the old
 * value, so such an object must end before its connection does.
 */
#include "db/database_files.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "db/library_file.h"
#include "db/work_progress.h"

namespace korvane::db {

namespace {

struct BackupFinisher {
  void operator()(sqlite3_backup* copy) const { sqlite3_backup_finish(copy); }
};
using OnlineCopy = std::unique_ptr<sqlite3_backup, BackupFinisher>;

// Far above anything the program stores (paths, search index pages, hashes),
// far below what would take a machine's memory or an hour of one core.
struct ForeignLimit {
  int id;
  int value;
};
constexpr ForeignLimit kForeignLimits[] = {
    {SQLITE_LIMIT_LENGTH, 4 << 20},
    {SQLITE_LIMIT_SQL_LENGTH, 100000},
    {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 256},
    {SQLITE_LIMIT_EXPR_DEPTH, 100},
    {SQLITE_LIMIT_TRIGGER_DEPTH, 16},
};

}  // namespace

// Percent-encodes each byte outside the plain set, because a raw ? or # in the path would end the
// file name in a URI. The path "a b?.db" becomes "file:a%20b%3F.db?mode=ro" for ReadOnly.
std::string read_only_uri(const std::string& path, FileAccess access) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0x0f];
    }
  }
  uri += access == FileAccess::ReadOnlyImmutable ? "?immutable=1" : "?mode=ro";
  return uri;
}

DbResult<LibraryDatabase> open_foreign_file(const std::string& path, FileAccess access) {
  LibraryDatabase file = KV_TRY(open_database_file(path, access));
  // Limits belong to the connection and are not stored in the file, so each open sets them again.
  for (const ForeignLimit& limit : kForeignLimits) sqlite3_limit(file.connection.raw(), limit.id, limit.value);
  return file;
}

DbResult<LibraryDatabase> open_database_file(const std::string& path, FileAccess access) {
  auto opened = [&] {
    switch (access) {
      case FileAccess::ReadOnly: return Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
      case FileAccess::ReadOnlyImmutable:
        return Connection::open(read_only_uri(path, access), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
      case FileAccess::ReadWrite: break;
    }
    return Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  }();
  if (!opened) return std::move(opened).error();
  KV_CHECK(opened->set_busy_timeout(kBusyTimeoutMs));
  return LibraryDatabase{path, std::move(*opened)};
}

DbStatus close_database(LibraryDatabase& database) { return database.connection.close(); }

void discard_database(LibraryDatabase& database) {
  (void)database.connection.close();
  database.connection = Connection();
}

Result<std::int64_t> query_backup_application_id(Connection& connection) {
  return read_pragma_int(connection, "application_id");
}

Result<std::int64_t> query_backup_user_version(Connection& connection) {
  return read_pragma_int(connection, "user_version");
}

namespace {

Status copy_pages(Connection& source, Connection& target, const CopyPace& pace) {
  OnlineCopy copy(sqlite3_backup_init(target.raw(), "main", source.raw(), "main"));
  // A failed init leaves its error on the target connection, not on the source.
  if (!copy) return map_sqlite_code(sqlite3_extended_errcode(target.raw()));
  int busy_steps = 0;
  while (true) {
    if (interrupting_now()) return map_sqlite_code(SQLITE_INTERRUPT);
    const int rc = sqlite3_backup_step(copy.get(), pace.pages_per_step);
    // SQLite refreshes both figures only during a step, so they are read after it: 100 pages with
    // 40 remaining report 60 of 100.
    const int pages = sqlite3_backup_pagecount(copy.get());
    report_work(pages - sqlite3_backup_remaining(copy.get()), pages);
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_OK) {
      // Progress clears the count, so the limit applies to busy steps in a row. The mask below
      // drops the extended part of a code: 517 (SQLITE_BUSY_SNAPSHOT) & 0xff is 5, SQLITE_BUSY.
      busy_steps = 0;
    } else if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) {
      // With a limit of 3 the copy pauses twice and gives up on the third busy step.
      if (++busy_steps >= pace.busy_step_limit) return map_sqlite_code(rc);
      std::this_thread::sleep_for(pace.busy_pause);
    } else {
      return map_sqlite_code(rc);
    }
  }
  return {};
}

// A read transaction held on the source for the whole copy: between steps
// the source then shows no write of another connection, which would start
// the copy over (and a library being written to could never be copied).
DbResult<ReadTransaction> hold_snapshot(Connection& source) {
  auto held = KV_TRY(ReadTransaction::join(source));
  // A deferred SQLite transaction takes its snapshot at the first read, so this query runs for
  // that effect and its count is ignored.
  auto read = KV_TRY(source.prepare_uncached("SELECT COUNT(*) FROM main.sqlite_master"));
  KV_CHECK(read.step_row());
  return held;
}

}  // namespace

Status copy_database_pages(Connection& source, const std::string& target, const CopyPace& pace) {
  // The outside file's pages end up here, so the target gets the foreign limits as well.
  LibraryDatabase copy_target = KV_TRY(open_foreign_file(target, FileAccess::ReadWrite));
  // A staging copy, flushed by its caller once it is complete.
  KV_CHECK(copy_target.connection.exec("PRAGMA synchronous = OFF"));
  KV_CHECK(copy_pages(source, copy_target, pace));
  // Set after the pages: the copied header carries the source's WAL mark, if it has one, over
  // whatever was set before.
  KV_CHECK(use_rollback_journal(copy_target));
  KV_CHECK(copy_target.connection.close());
  return {};
}

Status write_database_copy(Connection& source, const std::string& target, const CopyPace& pace, CopyCheck check) {
  LibraryDatabase copy_target = KV_TRY(open_database_file(target, FileAccess::ReadWrite));
  {
    // The block drops the snapshot once the pages are over, since the steps after it touch only
    // the target.
    const ReadTransaction snapshot = KV_TRY(hold_snapshot(source));
    KV_CHECK(copy_pages(source, copy_target, pace));
  }
  // A library created before it was given its identifier still carries 0;
  // its copy must carry ours or no backup of it would ever be accepted.
  const std::int64_t application_id = KV_TRY(read_pragma_int(copy_target, "application_id"));
  if (application_id != kApplicationId)
    KV_CHECK(copy_target.connection.exec("PRAGMA application_id = " + std::to_string(kApplicationId)));
  // A copy is a file of its own: a journal of the library it came from must
  // never pass for its own (db/library_file.h).
  KV_CHECK(renew_library_identity(copy_target));
  KV_CHECK(use_rollback_journal(copy_target));
  // Last before the close, so the check covers the new identity and journal mode too.
  if (check == CopyCheck::Full) KV_CHECK(check_integrity(copy_target));
  KV_CHECK(copy_target.connection.close());
  return {};
}

Result<FileFootprint> read_file_footprint(Connection& connection) {
  FileFootprint footprint;
  footprint.page_size = KV_TRY(read_pragma_int(connection, "page_size"));
  footprint.page_count = KV_TRY(read_pragma_int(connection, "page_count"));
  footprint.free_pages = KV_TRY(read_pragma_int(connection, "freelist_count"));
  return footprint;
}

Status compact_when_sparse(Connection& connection) {
  const FileFootprint footprint = KV_TRY(read_file_footprint(connection));
  // Multiplied instead of divided, so nothing is rounded: of 100 pages, 25 free ones are left
  // alone and 26 lead to VACUUM, which SQLite refuses inside a transaction.
  if (footprint.free_pages * 4 <= footprint.page_count) return {};
  KV_CHECK(connection.exec("VACUUM"));
  return {};
}

Status use_rollback_journal(Connection& connection) {
  KV_CHECK(connection.exec("PRAGMA journal_mode = DELETE"));
  return {};
}

std::size_t longest_database_path() {
  // The - 1 drops the terminating zero: 8 characters, so a bound of 512 leaves 504.
  constexpr std::size_t kJournalSuffix = sizeof("-journal") - 1;
  const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  const auto bound = vfs != nullptr && vfs->mxPathname > 0 ? static_cast<std::size_t>(vfs->mxPathname) : 512;
  return bound > kJournalSuffix ? bound - kJournalSuffix : 0;
}

Result<BulkCache> BulkCache::begin(Connection& connection) {
  // Read before any change, as the destructor writes this value back.
  const std::int64_t previous = KV_TRY(read_pragma_int(connection, "cache_size"));
  const FileFootprint footprint = KV_TRY(read_file_footprint(connection));
  const std::int64_t kib = std::min(footprint.page_count * footprint.page_size, kBulkCacheBytes) / 1024;
  // Never below the connection's own (a negative size is in KiB).
  const std::int64_t own_kib = previous < 0 ? -previous : previous * footprint.page_size / 1024;
  if (kib > own_kib) KV_CHECK(connection.exec("PRAGMA cache_size = -" + std::to_string(kib)));
  return BulkCache(&connection, previous);
}

BulkCache::~BulkCache() {
  if (connection_ != nullptr) (void)connection_->exec("PRAGMA cache_size = " + std::to_string(previous_));
}

Status configure_bulk_connection(Connection& connection) {
  KV_CHECK(connection.exec("PRAGMA synchronous = OFF"));
  const FileFootprint footprint = KV_TRY(read_file_footprint(connection));
  const std::int64_t kib = std::min(footprint.page_count * footprint.page_size, kBulkCacheBytes) / 1024;
  if (kib > 2000) KV_CHECK(connection.exec("PRAGMA cache_size = -" + std::to_string(kib)));
  return {};
}

Status enforce_foreign_keys(Connection& connection) {
  KV_CHECK(connection.exec("PRAGMA foreign_keys = 1"));
  return {};
}

Result<UnjournaledWrites> UnjournaledWrites::begin(Connection& connection) {
  auto read = KV_TRY(connection.prepare_uncached("PRAGMA main.journal_mode"));
  KV_CHECK(read.step_row());
  std::string previous = KV_TRY(read.text(0));
  // Naming main keeps attached databases on their own journal modes. SQLite does not change the
  // mode while a transaction is open.
  KV_CHECK(connection.exec("PRAGMA main.journal_mode = OFF"));
  return UnjournaledWrites(&connection, std::move(previous));
}

UnjournaledWrites::~UnjournaledWrites() {
  if (connection_ == nullptr) return;
  for (char c : previous_) {
    // Only SQLite's own answer goes back into the pragma.
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return;
  }
  (void)connection_->exec("PRAGMA main.journal_mode = " + previous_);
}

}  // namespace korvane::db
