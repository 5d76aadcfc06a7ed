// Database files other than the open library: the backups read, the copies
// written of the library and the staged copy of a restore. Each is held as a
// LibraryDatabase, which only the functions of db/ look into.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "db/migrations.h"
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

// How an online copy steps through its source.
struct CopyPace {
  int pages_per_step = 0;
  std::chrono::milliseconds pause{0};  // after every step that did not finish the copy
  int busy_step_limit = 0;             // consecutive busy or locked steps before it gives up
};

// Copies `source` into a new file at `target` (our application id, journal
// mode DELETE, integrity checked, closed). The target is left on disk
// whatever fails.
Status write_database_copy(Connection& source, const std::string& target, const CopyPace& pace);
// The pages of a file from outside copied as they are (free ones included)
// into a new file at `target`, closed in journal mode DELETE: nothing of it
// is evaluated, where any rebuilding copy (VACUUM) would compute its index
// expressions.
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

}  // namespace korvane::db
