/*
 * Checks, sets and removes the application password in two layers. The functions taking a
 * LibraryDatabase work on an open connection: they read the stored hash, test a candidate through
 * verify_password_hash and write a new hash or none. The overloads taking the AppState enter the
 * library through a guard first. Verification uses with_connection, so it can run while the
 * application is locked, whereas changing and removing use with_unlocked_connection.
 */
#include "auth/lock.h"

#include "auth/password_hash.h"
#include "core/clock.h"
#include "db/settings_queries.h"

namespace korvane::auth {

namespace {

// None when no password is configured or the library has no settings row.
Result<std::optional<std::string>> read_password_hash(db::LibraryDatabase& library) {
  return KV_TRY(db::queries::read_stored_password(library)).hash;
}

}  // namespace

Status verify_password(db::LibraryDatabase& library, std::string_view candidate) {
  KV_CHECK(check_password_length(candidate));
  const std::optional<std::string> stored = KV_TRY(read_password_hash(library));
  if (!stored) return {};
  return verify_password_hash(candidate, *stored);
}

Status set_password(db::LibraryDatabase& library, const std::optional<std::string>& current_password,
                    std::string_view new_password) {
  // Checked first, so a new password of the wrong length costs no Argon2 computation.
  KV_CHECK(check_password_length(new_password));
  if (KV_TRY(db::queries::is_password_set(library))) {
    const std::string_view current = KV_TRY(require_current_password(current_password));
    // This applies the length rule to the current password too, so one that is too short gives a
    // validation error, not a wrong-password one.
    KV_CHECK(verify_password(library, current));
  }
  const std::string phc = KV_TRY(hash_password(new_password));
  // The hash and the time are both obtained before the single write, so a failure in either leaves
  // the old password in force.
  const std::int64_t now = KV_TRY(now_unix_seconds());
  return db::queries::write_password_hash(library, phc, now);
}

Status clear_password(db::LibraryDatabase& library, std::string_view current_password) {
  if (!KV_TRY(db::queries::is_password_set(library))) return {};
  KV_CHECK(verify_password(library, current_password));
  const std::int64_t now = KV_TRY(now_unix_seconds());
  return db::queries::write_password_hash(library, std::nullopt, now);
}

Status verify_password(state::AppState& state, std::string_view candidate) {
  // The hash leaves the guard as an owned string, so it stays usable once the connection is given
  // back.
  const std::optional<std::string> stored =
      KV_TRY(state.library.with_connection([&](db::LibraryDatabase& library) -> Result<std::optional<std::string>> {
        KV_CHECK(check_password_length(candidate));
        return read_password_hash(library);
      }));
  if (!stored) return {};
  return verify_password_hash(candidate, *stored);
}

Status set_password(state::AppState& state, const std::optional<std::string>& current_password,
                    std::string_view new_password) {
  return state.library.with_unlocked_connection([&](db::LibraryDatabase& library) {
    // The first argument selects the overload on the open library, so this does not call itself.
    return set_password(library, current_password, new_password);
  });
}

Status remove_password(state::AppState& state, std::string_view current_password) {
  return state.library.with_unlocked_connection(
      [&](db::LibraryDatabase& library) { return clear_password(library, current_password); });
}

Status lock(state::AppState& state) {
  {
    auto registry = KV_TRY(state.scans.lock());
    // A cancelled scan still counts here until finish_scan has removed its entry.
    if (!registry->running.empty()) return validation_error(messages::kScanBlocksLock);
  }
  return state.library.lock_if_password_set();
}

}  // namespace korvane::auth
