/*
 * Keeps the settings in the single row with id 1 and moves them between that row and a Settings
 * value. Reading goes through SettingsRow, where theme and language are still text, and
 * settings_from_row turns those into typed values or refuses the row. Updating reads the row
 * first, lays the patch over it and writes the whole set back. The password hash sits in the same
 * row but has its own functions and is not part of a Settings value.
 */
#include "db/settings_queries.h"

#include "core/clock.h"
#include "db/database_files.h"

namespace korvane::db::queries {

// An unknown theme or language name is an integrity error, not a silent default, so
// update_settings also stops before it overwrites such a row.
Result<Settings> settings_from_row(const SettingsRow& row) {
  auto theme = parse_theme(row.theme);
  if (!theme) return integrity_error();
  auto language = parse_language(row.language);
  if (!language) return integrity_error();
  return Settings{*theme, *language, row.indexing, row.behavior, row.updated_at};
}

Result<Settings> get_settings(Connection& connection) {
  // The column indexes below follow this list, from theme at 0 to updated_at at 9; a column added
  // in the middle shifts the reads after it.
  auto stmt = KV_TRY(connection.prepare(
      "SELECT theme, language, watch_changes, rescan_on_startup, include_hidden_files, include_system_files, "
      "follow_reparse_points, open_on_double_click, confirm_before_remove, updated_at FROM settings WHERE id = 1"));
  KV_CHECK(stmt.step_row());
  SettingsRow row;
  row.theme = KV_TRY(stmt.text(0));
  row.language = KV_TRY(stmt.text(1));
  row.indexing.watch_changes = KV_TRY(stmt.boolean(2));
  row.indexing.rescan_on_startup = KV_TRY(stmt.boolean(3));
  row.indexing.include_hidden_files = KV_TRY(stmt.boolean(4));
  row.indexing.include_system_files = KV_TRY(stmt.boolean(5));
  row.indexing.follow_reparse_points = KV_TRY(stmt.boolean(6));
  row.behavior.open_on_double_click = KV_TRY(stmt.boolean(7));
  row.behavior.confirm_before_remove = KV_TRY(stmt.boolean(8));
  // NULL is accepted in this column alone; in the ones above it fails the whole read.
  row.updated_at = KV_TRY(stmt.optional_int64(9));
  return settings_from_row(row);
}

// Fields absent from the patch keep their stored value; an empty patch still rewrites the row and
// its timestamp.
Result<Settings> update_settings(Connection& connection, const UpdateSettingsInput& patch) {
  Settings settings = KV_TRY(get_settings(connection));
  if (patch.theme) settings.theme = *patch.theme;
  if (patch.language) settings.language = *patch.language;
  if (patch.indexing) {
    const auto& p = *patch.indexing;
    auto& s = settings.indexing;
    // Tests presence, not truth: a field that holds false passes and switches the option off.
    if (p.watch_changes) s.watch_changes = *p.watch_changes;
    if (p.rescan_on_startup) s.rescan_on_startup = *p.rescan_on_startup;
    if (p.include_hidden_files) s.include_hidden_files = *p.include_hidden_files;
    if (p.include_system_files) s.include_system_files = *p.include_system_files;
    if (p.follow_reparse_points) s.follow_reparse_points = *p.follow_reparse_points;
  }
  if (patch.behavior) {
    const auto& p = *patch.behavior;
    if (p.open_on_double_click) settings.behavior.open_on_double_click = *p.open_on_double_click;
    if (p.confirm_before_remove) settings.behavior.confirm_before_remove = *p.confirm_before_remove;
  }
  // Read before the update, so a failing clock leaves the row untouched.
  const std::int64_t now = KV_TRY(now_unix_seconds());
  auto stmt = KV_TRY(connection.prepare(
      "UPDATE settings SET theme = ?1, language = ?2, watch_changes = ?3, rescan_on_startup = ?4, "
      "include_hidden_files = ?5, include_system_files = ?6, follow_reparse_points = ?7, "
      "open_on_double_click = ?8, confirm_before_remove = ?9, updated_at = ?10 WHERE id = 1"));
  stmt.bind_all(theme_name(settings.theme), language_name(settings.language), settings.indexing.watch_changes,
                settings.indexing.rescan_on_startup, settings.indexing.include_hidden_files,
                settings.indexing.include_system_files, settings.indexing.follow_reparse_points,
                settings.behavior.open_on_double_click, settings.behavior.confirm_before_remove, now);
  KV_CHECK(stmt.run());
  settings.updated_at = now;
  return settings;
}

Result<StoredPassword> read_stored_password(Connection& connection) {
  auto stmt = KV_TRY(connection.prepare("SELECT password_hash FROM settings WHERE id = 1"));
  StoredPassword stored;
  // A missing row is an answer here, not an error, and differs from a row whose hash is NULL.
  stored.row_found = KV_TRY(stmt.step());
  if (stored.row_found) stored.hash = KV_TRY(stmt.optional_text(0));
  return stored;
}

Status write_password_hash(Connection& connection, const std::optional<std::string>& hash, std::int64_t updated_at) {
  auto stmt = KV_TRY(
      connection.prepare("UPDATE settings SET password_hash = ?1, password_updated_at = ?2 WHERE id = 1"));
  KV_CHECK(stmt.bind_all(hash, updated_at).run());
  return {};
}

Result<bool> is_password_set(Connection& connection) {
  // Yields 0 or 1, so the hash itself is not fetched; a missing row is an error here.
  auto stmt = KV_TRY(connection.prepare("SELECT password_hash IS NOT NULL FROM settings WHERE id = 1"));
  KV_CHECK(stmt.step_row());
  return KV_TRY(stmt.boolean(0));
}

Settings settings_of_file(const std::string& path) {
  auto file = open_database_file(path, FileAccess::ReadOnlyImmutable);
  if (!file) return Settings{};
  auto settings = get_settings(*file);
  return settings ? *settings : Settings{};
}

}  // namespace korvane::db::queries
