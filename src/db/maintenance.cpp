#include "db/maintenance.h"

#include "db/migrations.h"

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
  KV_CHECK(rebuild_derived_structures(connection));
  KV_CHECK(connection.exec("REINDEX; ANALYZE;"));
  KV_CHECK(check_integrity(connection));
  return {};
}

}  // namespace korvane::db
