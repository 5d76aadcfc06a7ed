// Database files other than the open library: the backups read, the copies
// written of the library and the staged copy of a restore. Each is held as a
// LibraryDatabase, which only the functions of db/ look into.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "db/library_database.h"
#include "db/sqlite.h"
#include "core/result.h"

namespace korvane::db {

enum class FileAccess {
  ReadOnly,           // never created
  ReadOnlyImmutable,  // read as a file nothing changes: no -wal or -shm file is made beside it
  ReadWrite,          // created when absent
};

// A SQLite URI naming the file for reading, ReadOnly ("mode=ro") or
// ReadOnlyImmutable: a copy of a library in WAL mode is then read without its
// -wal and -shm files being made beside it, so from read-only media too.
std::string read_only_uri(const std::string& path, FileAccess access);

// Opens the file at `path`, waiting up to 5 seconds on a busy file like
// every connection.
DbResult<LibraryDatabase> open_database_file(const std::string& path, FileAccess access);
// The same for a file from outside (a backup the user chose, its staged
// copy): every statement on it may build only small values, patterns and
// expressions, so that nothing the file holds can take hours or gigabytes
// in one call, where no interrupt reaches it.
DbResult<LibraryDatabase> open_foreign_file(const std::string& path, FileAccess access);
// The longest path of a database file SQLite opens here: its bound on full
// path names, less the "-journal" it appends to name the file's journal.
std::size_t longest_database_path();

// Closes it; an error leaves it open.
DbStatus close_database(LibraryDatabase& database);
// Closes it and lets it go even when the close fails: SQLite then ends it
// once nothing uses it.
void discard_database(LibraryDatabase& database);

// The application_id and user_version pragmas, as signed 64-bit integers.
Result<std::int64_t> query_backup_application_id(Connection& connection);
Result<std::int64_t> query_backup_user_version(Connection& connection);

// How an online copy steps through its source. A step that copied pages is
// followed by the next at once; only a busy or locked one waits.
struct CopyPace {
  int pages_per_step = 0;
  std::chrono::milliseconds busy_pause{0};  // after a busy or locked step
  int busy_step_limit = 0;                  // consecutive busy or locked steps before it gives up
};

// Whether a copy runs the full integrity check before it is closed.
enum class CopyCheck { Full, None };

// Copies `source` into a new file at `target` (our application id, a fresh
// library identity, journal mode DELETE, closed), the whole copy from one
// snapshot of the source. The target is left on disk whatever fails.
Status write_database_copy(Connection& source, const std::string& target, const CopyPace& pace, CopyCheck check);
// The pages of a file from outside copied as they are (free ones included)
// into a new file at `target`, closed in journal mode DELETE and not yet
// flushed: nothing of it is evaluated, where any rebuilding copy (VACUUM)
// would compute its index expressions.
Status copy_database_pages(Connection& source, const std::string& target, const CopyPace& pace);

// What the file's pages hold, read from its header.
struct FileFootprint {
  std::int64_t page_size = 0;
  std::int64_t page_count = 0;
  std::int64_t free_pages = 0;
};
Result<FileFootprint> read_file_footprint(Connection& connection);

// Rewrites the file without its free pages when they are more than a
// quarter of it.
Status compact_when_sparse(Connection& connection);

// Journal mode DELETE, so that the file stands alone once closed.
Status use_rollback_journal(Connection& connection);

// The most page cache a bulk rebuild takes: its indexes are sorted and its
// pages written once each instead of being spilled and read back.
inline constexpr std::int64_t kBulkCacheBytes = std::int64_t{256} << 20;

// A page cache as large as the file, up to kBulkCacheBytes, while it lives;
// then the connection's own again.
class BulkCache {
 public:
  static Result<BulkCache> begin(Connection& connection);
  BulkCache(BulkCache&& other) noexcept : connection_(other.connection_), previous_(other.previous_) {
    other.connection_ = nullptr;
  }
  BulkCache(const BulkCache&) = delete;
  BulkCache& operator=(const BulkCache&) = delete;
  ~BulkCache();

 private:
  BulkCache(Connection* connection, std::int64_t previous) : connection_(connection), previous_(previous) {}
  Connection* connection_;
  std::int64_t previous_;
};

// A private copy that a failure throws away (a restore's staged file, a
// repair's new file): no flush at each commit (the file is flushed once
// complete), the bulk cache for the connection's life.
Status configure_bulk_connection(Connection& connection);
// Foreign keys on, as on the library's own connection.
Status enforce_foreign_keys(Connection& connection);

// Writes with no rollback journal at all while it lives, for a copy that any
// failure throws away: a rollback is then impossible, and a crash leaves the
// file damaged. The journal mode in force before comes back at its end.
class UnjournaledWrites {
 public:
  static Result<UnjournaledWrites> begin(Connection& connection);
  UnjournaledWrites(UnjournaledWrites&& other) noexcept
      : connection_(other.connection_), previous_(std::move(other.previous_)) {
    other.connection_ = nullptr;
  }
  UnjournaledWrites(const UnjournaledWrites&) = delete;
  UnjournaledWrites& operator=(const UnjournaledWrites&) = delete;
  ~UnjournaledWrites();

 private:
  UnjournaledWrites(Connection* connection, std::string previous)
      : connection_(connection), previous_(std::move(previous)) {}
  Connection* connection_;
  std::string previous_;
};

}  // namespace korvane::db
