// The app folder: the application's shared state, events, settings, worker pool, window
// context and start-up, used by every layer above core.
//
// The one shared object of the back end: the library (its connections and
// guards, db/library.h), the scan registry and the indexer status. Lock
// order: library, then reader, then indexer status.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "db/library.h"
#include "core/error.h"
#include "app/indexer_status.h"
#include "core/result.h"
#include "core/sync.h"

namespace korvane::state {

using InitializeOutcome = db::InitializeOutcome;
struct AppStatus;  // app_init.h

class AppState {
 public:
  db::Library library;
  PoisonMutex<ScanRegistry> scans;
  PoisonMutex<IndexerStatus> indexer_status;
  // The watcher's start and the start-up rescan that initialize_app left for
  // after the first item page (commands/app.h); taken once.
  std::atomic<bool> background_start_owed{false};

  // The bootstrap record, under the guard without the password test.
  Result<AppStatus> app_status(bool is_first_run, bool password_configured, bool is_locked,
                               const db::DatabaseStatus& database);
  // At least one watch root, enabled or not, under the full guard.
  Result<bool> has_watch_roots();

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
};

// Registers a new scan (library checks first, the library lock released
// before the registry is taken).
Result<ScanHandle> start_scan_job(AppState& state);

// Refuses a text holding a NUL byte, naming the field.
Status ensure_no_nul(std::string_view value, std::string_view field);

}  // namespace korvane::state
