#include "commands/auth.h"

#include "auth/password_hash.h"
#include "app/events.h"
#include "watcher/watcher_service.h"

namespace korvane::commands {

namespace {

// The status of a stopped watcher: idle while locked, as the bootstrap record
// of a locked application reports it; paused while the library stays open
// but nothing watches it until the next initialize_app.
Status publish_stopped_watcher(app::AppHandle& app, bool locked) {
  if (!locked) return watcher::publish_watcher_status(app, IndexerState::Paused, watcher::kWatchingDisabledMessage);
  const IndexerStatus status = KV_TRY(app.state.set_watcher_status(IndexerState::Idle, 0, std::nullopt));
  if (!app.events.emit(events::kWatcherStatusChanged, watcher_status_to_json(status))) return io_error();
  return {};
}

}  // namespace

Result<auth::AuthStatus> unlock_app_blocking(records::UnlockAppInput input, app::AppHandle& app) {
  auth::ScopedWipe wipe(input.password);
  KV_CHECK(auth::verify_password(app.state, input.password));
  app.state.library.set_unlocked(true);
  const bool configured = KV_TRY(app.state.library.is_password_set());
  return auth::AuthStatus{configured, false};
}

Result<auth::AuthStatus> set_app_password_blocking(records::SetPasswordInput input, app::AppHandle& app) {
  auth::ScopedWipe wipe_new(input.new_password);
  std::string unused;
  auth::ScopedWipe wipe_current(input.current_password ? *input.current_password : unused);
  KV_CHECK(auth::set_password(app.state, input.current_password, input.new_password));
  app.state.library.set_unlocked(true);
  return auth::AuthStatus{true, false};
}

Result<auth::AuthStatus> remove_app_password_blocking(records::RemovePasswordInput input, app::AppHandle& app) {
  auth::ScopedWipe wipe(input.current_password);
  KV_CHECK(auth::remove_password(app.state, input.current_password));
  app.state.library.set_unlocked(true);
  return auth::AuthStatus{false, false};
}

Result<auth::AuthStatus> lock_app(app::AppHandle& app) {
  KV_CHECK(auth::lock(app.state));
  // The lock has taken effect; a watcher that fails to stop does not undo it.
  (void)watcher::stop_watcher(app.watcher);
  const bool configured = KV_TRY(app.state.library.is_password_set());
  const bool locked = KV_TRY(app.state.library.is_locked());
  // Like the stop itself, a status that cannot be told does not undo the lock.
  (void)publish_stopped_watcher(app, locked);
  return auth::AuthStatus{configured, locked};
}

}  // namespace korvane::commands
