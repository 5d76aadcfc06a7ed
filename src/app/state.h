// The app folder: the application's shared state, events, settings, worker pool, window
// context and start-up, used by every layer above core.
//
// The one shared object of the back end and its guards. No code reaches the
// library connection except through these guards, which hold the library
// lock while the caller's work runs.
//
// Beside the library's connection the state keeps a read-only connection on
// the same file, under a lock of its own, for the commands that only read:
// in WAL mode it reads the last commit while a scan's batch, a rangement or a
// backup holds the library lock. It follows the library: whenever the
// database slot is emptied (a restore closing the live file) the read
// connection is closed first, and whenever a database is stored a new read
// connection is opened on its file. Lock order: library, then reader, then
// indexer status; a read body never takes the library lock.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "db/migrations.h"
#include "core/error.h"
#include "app/indexer_status.h"
#include "core/result.h"
#include "core/sync.h"

namespace korvane::state {

struct InitializeOutcome;  // app_init.h
struct AppStatus;          // app_init.h
class AppState;

// The library's open database, read and written like an optional. Every
// change is reported to the owning state (under the library lock), which
// keeps its read connection in step.
class DatabaseSlot {
 public:
  DatabaseSlot() = default;
  explicit DatabaseSlot(AppState* owner) : owner_(owner) {}
  DatabaseSlot(const DatabaseSlot&) = delete;
  DatabaseSlot& operator=(const DatabaseSlot&) = delete;

  explicit operator bool() const { return value_.has_value(); }
  bool has_value() const { return value_.has_value(); }
  db::LibraryDatabase& operator*() { return *value_; }
  const db::LibraryDatabase& operator*() const { return *value_; }
  db::LibraryDatabase* operator->() { return &*value_; }
  const db::LibraryDatabase* operator->() const { return &*value_; }

  // The read connection is closed before the library's own connection, so
  // that the library's close is the last one and folds its journal in.
  void reset();
  db::LibraryDatabase& emplace(db::LibraryDatabase database);
  DatabaseSlot& operator=(db::LibraryDatabase database);

 private:
  std::optional<db::LibraryDatabase> value_;
  AppState* owner_ = nullptr;
};

struct LibraryState {
  LibraryState() = default;
  explicit LibraryState(AppState* owner) : database(owner) {}
  DatabaseSlot database;
  std::optional<db::DatabaseStatus> status;
};

// The read-only connection and the file it reads; empty when no database is
// stored or the file could not be opened for reading.
struct ReadLibrary {
  std::optional<db::LibraryDatabase> database;
};

// Whether the settings row holds a password hash; read on every call.
Result<bool> is_password_set(db::Connection& connection);

class AppState {
 public:
  PoisonMutex<LibraryState> library{std::in_place, this};
  PoisonMutex<ReadLibrary> reader;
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

  // The full guard for a body that only reads: the same checks in the same
  // order, made on the read connection inside one read transaction, so that
  // the body sees the last commit and never waits for the library lock.
  // Without a read connection it is the full guard itself.
  template <class F>
  auto with_unlocked_reader(F&& body) -> std::invoke_result_t<F, db::LibraryDatabase&> {
    if (library.is_poisoned()) return poisoned_lock_error();
    {
      auto guard = KV_TRY(reader.lock());
      if (guard->database) {
        try {
          auto snapshot = KV_TRY(db::ReadTransaction::begin(guard->database->connection));
          const bool password = KV_TRY(is_password_set(guard->database->connection));
          if (password && !unlocked.load()) return authentication_required_error();
          return body(*guard->database);
        } catch (...) {
          // As if it had run under the library lock.
          library.mark_poisoned();
          throw;
        }
      }
    }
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

  // Called by the database slot, under the library lock.
  void open_reader(const std::string& path);
  void close_reader();

  static AppError not_initialized_error();
  static AppError authentication_required_error();
};

// Registers a new scan (library checks first, the library lock released
// before the registry is taken).
Result<ScanHandle> start_scan_job(AppState& state);

// Refuses a text holding a NUL byte, naming the field.
Status ensure_no_nul(std::string_view value, std::string_view field);

}  // namespace korvane::state
