// What a library file may hold: the program's own tables and indexes, and the
// structures derived from their rows. A file can come from anywhere (a backup
// sent by someone else, an older library), so at every open and restore its
// schema is compared with the one this program builds, and whatever else it
// holds is removed before any of its rows is written.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "core/result.h"

namespace korvane::db {

enum class SchemaOrigin {
  Library,  // the live library: derived structures kept when they are exactly ours
  Backup,   // a staged backup: derived structures always dropped, to be rebuilt from the rows
};

enum class SchemaVerdict {
  Accepted,  // only the program's objects are left
  Refused,   // a table differs from ours, or an object could not be removed safely
};

// Drops triggers, views, tables and indexes that are not the program's own,
// recreates the program's indexes whose definition differs, and drops the
// derived structures whose definition differs (all of them for a backup), so
// that `ensure_derived_structures` rebuilds them. Runs on a file already at
// the current schema version, in one transaction; nothing of the file's own
// runs meanwhile (dropping fires no trigger). A refusal writes nothing.
Result<SchemaVerdict> accept_library_schema(Connection& connection, SchemaOrigin origin);

// A backup at schema `version` (1 to the current one), judged by the text of
// its schema alone, before any of its statements could run. Only the
// program's tables of that version, exactly as that version defines them,
// are kept; its indexes are kept when they are ours. `judge_backup_schema`
// only reads: Refused when a program table differs or is missing.
// `strip_backup_schema` removes everything else from a private copy
// (triggers, views, other tables and indexes, virtual tables without asking
// their module, derived structures, planner statistics) in one transaction,
// evaluating nothing, so that no expression or statement of the file runs
// while the copy is upgraded and checked.
Result<SchemaVerdict> judge_backup_schema(Connection& connection, std::int64_t version);
Result<SchemaVerdict> strip_backup_schema(Connection& connection, std::int64_t version);
// The rows of the program's tables of that version (judged beforehand),
// counted from their b-trees.
Result<std::int64_t> count_program_rows(Connection& connection, std::int64_t version);

// The program's tables (with the identity table) and their indexes at schema
// `version`, as that version creates them: what a library rebuilt from its
// rows holds before its derived structures.
struct ProgramObject {
  std::string type;  // "table" or "index"
  std::string name;
  std::string sql;
};
Result<std::vector<ProgramObject>> program_objects(std::int64_t version);

// A name as an SQL identifier: in double quotes, each one inside doubled.
std::string quoted_identifier(std::string_view name);

// Runs `drop_sql` (statements that drop derived structures, IF EXISTS); when
// it fails, each of `search_tables` (virtual tables) too damaged for its
// module to open even to be dropped loses its schema entry, its own tables
// are dropped as ordinary ones, and `drop_sql` runs again. Inside the
// caller's transaction.
DbStatus drop_allowing_damage(Connection& connection, std::string_view drop_sql,
                              std::initializer_list<std::string_view> search_tables);

// Removes the rows that the program could never have written and could not
// read back: texts that are not UTF-8, values of another type than their
// column's. Returns false when the settings row is such a row (it cannot be
// removed). For a staged backup, before its derived structures are built.
Result<bool> remove_unreadable_rows(Connection& connection);

}  // namespace korvane::db
