// Opening the library once per process and the bootstrap record the front
// end picks its first screen from (lock screen, welcome or library).
#pragma once

#include "db/item_records.h"
#include "app/indexer_status.h"
#include "db/library_database.h"
#include "records/settings.h"
#include "app/state.h"

namespace korvane::state {

struct AppStatus {
  bool is_first_run = false;
  bool password_configured = false;
  bool is_locked = false;
  db::DatabaseStatus database;
  Settings settings;
  db::queries::LibraryStats stats;  // all zero while locked
  IndexerStatus indexer_status;     // idle and empty while locked
  bool operator==(const AppStatus&) const = default;
};

}  // namespace korvane::state
