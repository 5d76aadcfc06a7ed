// The library's schema: its steps up to the current version and the
// structures derived from its rows.
#pragma once

#include <cstdint>

#include "db/library_database.h"
#include "db/sqlite.h"
#include "core/result.h"

namespace korvane::db {

struct MigrationOutcome {
  std::int64_t found = 0;
  std::int64_t reached = kSchemaVersion;
};

Result<MigrationOutcome> run_migrations(Connection& connection);
// The schema steps 1 to `version` on an empty database: the program's tables
// and indexes as that version of the schema has them.
Status build_schema_version(Connection& connection, std::int64_t version);
// The identifier and version a file must carry to be opened (our identifier
// or none, a version up to ours): the refusals of `run_migrations`, made
// before anything is written.
Status check_identifier_and_version(Connection& connection);
// The indexes, search index and counters derived from the items and their
// tag links: created when missing or of an older layout (at every open),
// rebuilt from scratch on demand (the index rebuild). One transaction each.
Status ensure_derived_structures(Connection& connection);
Status rebuild_derived_structures(Connection& connection);
// Drops them all, inside the caller's transaction, even a damaged search index.
DbStatus drop_derived_objects(Connection& connection);

}  // namespace korvane::db
