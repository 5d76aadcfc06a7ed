#include "auth/lock.h"

#include "auth/password_hash.h"
#include "core/clock.h"

namespace korvane::auth {

Result<std::optional<std::string>> read_password_hash(db::Connection& connection) {
  auto stmt = KV_TRY(connection.prepare("SELECT password_hash FROM settings WHERE id = 1"));
  const bool has_row = KV_TRY(stmt.step());
  if (!has_row) return std::optional<std::string>();
  std::optional<std::string> stored = KV_TRY(stmt.optional_text(0));
  return stored;
}

Status verify_password(db::Connection& connection, std::string_view candidate) {
  KV_CHECK(check_password_length(candidate));
  const std::optional<std::string> stored = KV_TRY(read_password_hash(connection));
  if (!stored) return {};
  return verify_password_hash(candidate, *stored);
}

Status set_password(db::Connection& connection, const std::optional<std::string>& current_password,
                    std::string_view new_password) {
  KV_CHECK(check_password_length(new_password));
  if (KV_TRY(state::is_password_set(connection))) {
    const std::string_view current = KV_TRY(require_current_password(current_password));
    KV_CHECK(verify_password(connection, current));
  }
  const std::string phc = KV_TRY(hash_password(new_password));
  const std::int64_t now = KV_TRY(now_unix_seconds());
  auto stmt = KV_TRY(connection.prepare(
      "UPDATE settings SET password_hash = ?1, password_updated_at = ?2 WHERE id = 1"));
  KV_CHECK(stmt.bind_all(phc, now).run());
  return {};
}

Status clear_password(db::Connection& connection, std::string_view current_password) {
  if (!KV_TRY(state::is_password_set(connection))) return {};
  KV_CHECK(verify_password(connection, current_password));
  const std::int64_t now = KV_TRY(now_unix_seconds());
  auto stmt = KV_TRY(connection.prepare(
      "UPDATE settings SET password_hash = NULL, password_updated_at = ?1 WHERE id = 1"));
  KV_CHECK(stmt.bind_all(now).run());
  return {};
}

Status verify_password(state::AppState& state, std::string_view candidate) {
  const std::optional<std::string> stored =
      KV_TRY(state.with_connection([&](db::LibraryDatabase& library) -> Result<std::optional<std::string>> {
        KV_CHECK(check_password_length(candidate));
        return read_password_hash(library.connection);
      }));
  if (!stored) return {};
  return verify_password_hash(candidate, *stored);
}

Status set_password(state::AppState& state, const std::optional<std::string>& current_password,
                    std::string_view new_password) {
  return state.with_unlocked_connection([&](db::LibraryDatabase& library) {
    return set_password(library.connection, current_password, new_password);
  });
}

Status remove_password(state::AppState& state, std::string_view current_password) {
  return state.with_unlocked_connection(
      [&](db::LibraryDatabase& library) { return clear_password(library.connection, current_password); });
}

Status lock(state::AppState& state) {
  {
    auto registry = KV_TRY(state.scans.lock());
    if (!registry->running.empty()) return validation_error(messages::kScanBlocksLock);
  }
  auto guard = KV_TRY(state.library.lock());
  if (!guard->database) return state::AppState::not_initialized_error();
  if (KV_TRY(state::is_password_set(guard->database->connection))) state.unlocked.store(false);
  return {};
}

}  // namespace korvane::auth
