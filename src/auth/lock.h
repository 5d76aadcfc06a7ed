// The auth folder: the password lock and the hashing it relies on.
//
// The password lock: the stored hash in the settings row, setting, changing
// and removing it, and the process-wide `unlocked` flag of the application
// state. The lock guards access through the application; the database file
// itself is not encrypted.
//
// `unlocked` is written by single atomic stores, each at one moment: lock()
// here, with the library lock held; the unlock, set and remove commands after
// their guarded call has released it; the first open and a restore elsewhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "app/state.h"
#include "db/library_database.h"

namespace korvane::auth {

namespace messages {
inline constexpr std::string_view kScanBlocksLock = "Attends la fin du scan avant de verrouiller Korvane.";
}  // namespace messages

// The answer of the four lock commands.
struct AuthStatus {
  bool password_configured = false;
  bool is_locked = false;
  bool operator==(const AuthStatus&) const = default;
};

// On the open library; each writes at most one statement.

// The length rule first (even with no password configured), then the
// candidate against the stored hash; no stored hash accepts any candidate.
Status verify_password(db::LibraryDatabase& library, std::string_view candidate);

// Stores a new hash of `new_password`. While a password is configured the
// current one must be given and must verify; otherwise it is not looked at.
Status set_password(db::LibraryDatabase& library, const std::optional<std::string>& current_password,
                    std::string_view new_password);

// Removes the stored hash after verifying `current_password`; with none
// configured it succeeds without checking or writing anything.
Status clear_password(db::LibraryDatabase& library, std::string_view current_password);

// Through the application state's guards.

// The guard without the password test, the length rule and the stored hash
// read under the lock; the hash is computed after the lock is released, so
// an unlock holds up no other command.
Status verify_password(state::AppState& state, std::string_view candidate);

// The library lock is held while these compute their hashes.
// The full guard, then set_password: a locked application cannot change it.
Status set_password(state::AppState& state, const std::optional<std::string>& current_password,
                    std::string_view new_password);
// The full guard, then clear_password.
Status remove_password(state::AppState& state, std::string_view current_password);

// Refuses while a scan is registered (the registry lock is released before
// the library lock is taken); clears `unlocked` when a password is configured.
Status lock(state::AppState& state);

}  // namespace korvane::auth
