// Maintenance of a whole database: its indexes and the planner's statistics.
#pragma once

#include "db/sqlite.h"
#include "core/result.h"

namespace korvane::db {

// Whether the file holds the planner's statistics table.
Result<bool> has_planner_statistics(Connection& connection);
// Recomputes the planner's statistics from the rows.
Status compute_planner_statistics(Connection& connection);

// The index rebuild of the library: its derived structures rebuilt, every
// index rebuilt from its table and the statistics recomputed, then the full
// check (which the open leaves out) on what that left. When only derived
// structures are damaged but too much to be rebuilt in place, the error says
// that the next start repairs them.
Status optimize_library(Connection& connection);

}  // namespace korvane::db
