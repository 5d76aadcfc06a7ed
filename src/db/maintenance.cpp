#include "db/maintenance.h"

#include "db/library_repair.h"
#include "db/migrations.h"
#include "db/write_failure_messages.h"

namespace korvane::db {

Result<bool> has_planner_statistics(Connection& connection) {
  auto statement = KV_TRY(connection.prepare_uncached(
      "SELECT EXISTS (SELECT 1 FROM main.sqlite_master WHERE name = 'sqlite_stat1')"));
  KV_CHECK(statement.step_row());
  return KV_TRY(statement.boolean(0));
}

Status compute_planner_statistics(Connection& connection) {
  KV_CHECK(connection.exec("ANALYZE"));
  return {};
}

Status optimize_library(Connection& connection) {
  Status rebuilt = [&]() -> Status {
    KV_CHECK(rebuild_derived_structures(connection));
    KV_CHECK(connection.exec("REINDEX; ANALYZE;"));
    return check_integrity(connection);
  }();
  // An index too damaged to be cleared in place: the next start rebuilds the
  // whole file from the rows, which it only reads (db/library_repair.h).
  if (!rebuilt && rebuilt.error().code == ErrorCode::DatabaseCorrupt && damage_is_derived_only(connection))
    return new_app_error(ErrorCode::DatabaseCorrupt, kRepairAtStartMessage, false);
  return rebuilt;
}

}  // namespace korvane::db
