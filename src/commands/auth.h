// The four commands of the password lock. unlock, set and remove run on the
// blocking worker pool (they hash); lock_app runs on the main thread. The
// inputs holding passwords are taken by value and wiped when the body ends.
#pragma once

#include "auth/lock.h"
#include "app/app_handle.h"
#include "records/inputs.h"
#include "core/result.h"

namespace korvane::commands {

Result<auth::AuthStatus> unlock_app_blocking(records::UnlockAppInput input, app::AppHandle& app);
Result<auth::AuthStatus> set_app_password_blocking(records::SetPasswordInput input, app::AppHandle& app);
Result<auth::AuthStatus> remove_app_password_blocking(records::RemovePasswordInput input, app::AppHandle& app);

// Locks when a password is configured and stops the watcher service either
// way; it stays stopped until the next initialize_app, and the indexer
// status says so.
Result<auth::AuthStatus> lock_app(app::AppHandle& app);

}  // namespace korvane::commands
