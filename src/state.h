// The one shared object of the back end and its guards. No code reaches the
// library connection except through these guards, which hold the library
// lock while the caller's work runs.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <type_traits>

#include "db/migrations.h"
#include "error.h"
#include "indexer_status.h"
#include "result.h"
#include "sync.h"

namespace korvane::state {

struct InitializeOutcome;  // app_init.h
struct AppStatus;          // app_init.h

struct LibraryState {
  std::optional<db::LibraryDatabase> database;
  std::optional<db::DatabaseStatus> status;
};

// Whether the settings row holds a password hash; read on every call.
Result<bool> is_password_set(db::Connection& connection);

class AppState {
 public:
  PoisonMutex<LibraryState> library;
  PoisonMutex<ScanRegistry> scans;
  PoisonMutex<IndexerStatus> indexer_status;
  std::atomic<bool> unlocked{false};

  // The full guard: poisoned lock, open database, then the password test.
  // `body` takes `db::LibraryDatabase&` and returns a Result.
  template <class F>
  auto with_unlocked_connection(F&& body) -> std::invoke_result_t<F, db::LibraryDatabase&> {
    auto guard = KV_TRY(library.lock());
    if (!guard->database) return not_initialized_error();
    const bool password = KV_TRY(is_password_set(guard->database->connection));
    if (password && !unlocked.load()) return authentication_required_error();
    return body(*guard->database);
  }
  template <class F>
  auto with_unlocked_library(F&& body) {
    return with_unlocked_connection(std::forward<F>(body));
  }

  // The guard without the password test.
  template <class F>
  auto with_connection(F&& body) -> std::invoke_result_t<F, db::LibraryDatabase&> {
    auto guard = KV_TRY(library.lock());
    if (!guard->database) return not_initialized_error();
    return body(*guard->database);
  }

  // Opens the library at `path` unless one is already held; a failure keeps
  // nothing, so the next call tries the whole open again (app_init.cpp).
  Result<InitializeOutcome> initialize(const std::string& path);
  // The bootstrap record, under the guard without the password test.
  Result<AppStatus> app_status(bool is_first_run, bool password_configured, bool is_locked,
                               const db::DatabaseStatus& database);
  // At least one watch root, enabled or not, under the full guard.
  Result<bool> has_watch_roots();

  Result<bool> password_configured();
  // A password is configured and the user has not unlocked.
  Result<bool> is_locked();

  // The three library checks without a body, releasing the lock at once.
  Status ensure_scan_allowed();
  Result<CancelFlagPtr> begin_scan(std::string scan_id);
  Status finish_scan(const std::string& scan_id, ScanEnd end, std::int64_t time);
  Result<bool> request_scan_cancel(const std::string& scan_id);
  // Asks every running scan to stop (the program is ending).
  Status cancel_all_scans();
  Result<bool> is_scan_active();
  Result<IndexerStatus> indexer_status_snapshot();
  Status set_scan_message(const std::string& scan_id, std::string message);
  Result<IndexerStatus> set_watcher_status(IndexerState state, std::uint64_t pending,
                                           std::optional<std::string> message);
  Result<IndexerStatus> mark_reconciled(std::int64_t time);

  static AppError not_initialized_error();
  static AppError authentication_required_error();
};

// Registers a new scan (library checks first, the library lock released
// before the registry is taken).
Result<ScanHandle> start_scan_job(AppState& state);

// Refuses a text holding a NUL byte, naming the field.
Status ensure_no_nul(std::string_view value, std::string_view field);

}  // namespace korvane::state
