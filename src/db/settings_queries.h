// Reading and patching the settings row.
#pragma once

#include "db/sqlite.h"
#include "core/result.h"
#include "records/settings.h"

namespace korvane::db::queries {

struct SettingsRow {
  std::string theme;
  std::string language;
  IndexingSettings indexing;
  BehaviorSettings behavior;
  std::optional<std::int64_t> updated_at;
};

Result<Settings> settings_from_row(const SettingsRow& row);
Result<Settings> get_settings(Connection& connection);
Result<Settings> update_settings(Connection& connection, const UpdateSettingsInput& patch);

}  // namespace korvane::db::queries
