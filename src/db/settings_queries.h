// Reading and patching the settings row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
// The settings of a library file that is not open (one its open refused),
// read as the file lies without its journal, which is never applied; the
// defaults when they cannot be read.
Settings settings_of_file(const std::string& path);
Result<Settings> update_settings(Connection& connection, const UpdateSettingsInput& patch);
// Whether the settings row holds a password hash; read on every call.
Result<bool> is_password_set(Connection& connection);

// The password columns of the settings row.
struct StoredPassword {
  bool row_found = false;            // false: the library has no settings row
  std::optional<std::string> hash;   // the PHC string; none when no password is configured
};
Result<StoredPassword> read_stored_password(Connection& connection);
// Stores `hash` (none removes the password) and stamps the change at `updated_at`.
Status write_password_hash(Connection& connection, const std::optional<std::string>& hash, std::int64_t updated_at);

}  // namespace korvane::db::queries
