// The db folder: the SQLite library, its schema, queries and writers.
//
// The library handle, its open, the pragmas of its connections and its
// integrity checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "core/result.h"

namespace korvane::db {

inline constexpr std::int64_t kApplicationId = 0x4B52564E;  // "KRVN"
inline constexpr std::int64_t kSchemaVersion = 5;

enum class Integrity { Ok, Recovered };

struct DatabaseStatus {
  std::uint32_t schema_version = static_cast<std::uint32_t>(kSchemaVersion);
  Integrity integrity = Integrity::Ok;
  bool recovered_from_backup = false;
  bool operator==(const DatabaseStatus&) const = default;
};

// The opened library. Code above db/ passes it whole to the named queries,
// which take its connection; only db/ reaches the connection itself.
struct LibraryDatabase {
  std::string path;
  Connection connection;

  operator Connection&() { return connection; }  // NOLINT: the queries take it as their connection
};

struct OpenedDatabase {
  LibraryDatabase database;
  DatabaseStatus status;  // integrity Recovered when the open rebuilt it from its rows
  bool is_first_run = false;
  std::optional<std::string> damaged_copy;  // then: where the damaged file was kept
};

// Opens (creating if absent) and brings the file to the current schema. A
// file whose damage lies only in what is derived from its rows is rebuilt
// from them first (db/library_repair.h); any other damage is refused.
// `create` false refuses a missing file instead of creating it.
// `checked` says that the caller has just written the file whole and run the
// full integrity check on it (a restore's staged file, no journal beside
// it): the file's own checks before the read-write open are then left out.
Result<OpenedDatabase> open_database(const std::string& path, bool create = true, bool checked = false);
// The writer's pragmas; its WAL is brought back to 64 MiB once a large
// batch has committed.
Status configure_connection(Connection& connection);
// The read-only connection the item list and other reads use: it maps the
// file into memory, so a query that visits many pages reads them without a
// system call each. Only there: a mapped page counts as resident memory, and
// the writer of a scan visits the whole file.
Status configure_read_connection(Connection& connection);
// Both answer databaseCorrupt unless SQLite answers "ok": the full check
// (every index against its table) and the quick one (pages, b-trees and
// records), the one an open runs.
Status check_integrity(Connection& connection);
Status quick_check(Connection& connection);
// The open's check: `quick_check` of the file at `path` on a read-only
// connection of its own, before anything is written to it.
Status quick_check_file(const std::string& path);
Result<std::int64_t> read_pragma_int(Connection& connection, std::string_view pragma);

}  // namespace korvane::db
