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

// Opens the file at `path`, waiting up to 5 seconds on a busy file like
// every connection.
DbResult<LibraryDatabase> open_database_file(const std::string& path, FileAccess access);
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

// Journal mode DELETE, so that the file stands alone once closed.
Status use_rollback_journal(Connection& connection);

}  // namespace korvane::db
