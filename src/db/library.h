// The one owner of the library: its open database, the read-only connection
// beside it, the unlocked flag and the guards. No code above db/ reaches a
// connection except through these guards, which hold the library lock while
// the caller's work runs.
//
// The read-only connection is on the same file, under a lock of its own, for
// the commands that only read: in WAL mode it reads the last commit while a
// scan's batch, a rangement or a backup holds the library lock. It follows
// the library: whenever the database slot is emptied (a restore closing the
// live file) the read connection is closed first, and whenever a database is
// stored a new read connection is opened on its file. Lock order: library,
// then reader, then the application's indexer status; a read body never takes
// the library lock.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "db/library_database.h"
#include "db/sqlite.h"
#include "core/error.h"
#include "core/result.h"
#include "core/sync.h"

namespace korvane::db {

class Library;

// The library's open database, read and written like an optional. Every
// change is reported to the owning library (under the library lock), which
// keeps its read connection in step.
class DatabaseSlot {
 public:
  DatabaseSlot() = default;
  explicit DatabaseSlot(Library* owner) : owner_(owner) {}
  DatabaseSlot(const DatabaseSlot&) = delete;
  DatabaseSlot& operator=(const DatabaseSlot&) = delete;

  explicit operator bool() const { return value_.has_value(); }
  bool has_value() const { return value_.has_value(); }
  LibraryDatabase& operator*() { return *value_; }
  const LibraryDatabase& operator*() const { return *value_; }
  LibraryDatabase* operator->() { return &*value_; }
  const LibraryDatabase* operator->() const { return &*value_; }

  // The read connection is closed before the library's own connection, so
  // that the library's close is the last one and folds its journal in.
  void reset();
  LibraryDatabase& emplace(LibraryDatabase database);
  DatabaseSlot& operator=(LibraryDatabase database);

 private:
  std::optional<LibraryDatabase> value_;
  Library* owner_ = nullptr;
};

// An open made before the first initialisation asked for it, with its
// answer or its refusal; nothing reaches its connection until the
// initialisation of the same file takes it.
struct OpenAhead {
  std::string path;
  Result<OpenedDatabase> opened;
};

struct LibraryState {
  LibraryState() = default;
  explicit LibraryState(Library* owner) : database(owner) {}
  DatabaseSlot database;
  std::optional<DatabaseStatus> status;
  // The file the last initialisation was asked to open, kept when the open
  // refused it: a restore replaces it and the data folder is found from it.
  std::optional<std::string> file_path;
  std::optional<OpenAhead> ahead;
};

// The read-only connection and the file it reads; empty when no database is
// stored or the file could not be opened for reading.
struct ReadLibrary {
  std::optional<LibraryDatabase> database;
};

struct InitializeOutcome {
  DatabaseStatus status;
  bool is_first_run = false;  // only on the call that created the file
};

class Library {
 public:
  using SlotGuard = PoisonMutex<LibraryState>::Guard;
  using ReaderGuard = PoisonMutex<ReadLibrary>::Guard;

  Library() = default;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The full guard: poisoned lock, open database, then the password test.
  // `body` takes `LibraryDatabase&` and returns a Result.
  template <class F>
  auto with_unlocked_connection(F&& body) -> std::invoke_result_t<F, LibraryDatabase&> {
    auto guard = KV_TRY(slot_.lock());
    if (!guard->database) return not_initialized_error();
    KV_CHECK(ensure_unlocked(*guard->database));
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
  //
  // A read changes nothing, so a body that throws (an allocation refused,
  // say) fails its own call only: it answers the unavailable-state error,
  // marks neither lock, and the next read gets a read connection opened
  // afresh.
  template <class F>
  auto with_unlocked_reader(F&& body) -> std::invoke_result_t<F, LibraryDatabase&> {
    if (slot_.is_poisoned()) return poisoned_lock_error();
    {
      auto guard = KV_TRY(reader_.lock());
      if (guard->database) {
        try {
          auto snapshot = KV_TRY(ReadTransaction::begin(guard->database->connection));
          KV_CHECK(ensure_unlocked(*guard->database));
          return body(*guard->database);
        } catch (...) {
          reopen_reader(*guard);
          return poisoned_lock_error();
        }
      }
    }
    return with_unlocked_connection(std::forward<F>(body));
  }

  // The guard without the password test.
  template <class F>
  auto with_connection(F&& body) -> std::invoke_result_t<F, LibraryDatabase&> {
    auto guard = KV_TRY(slot_.lock());
    if (!guard->database) return not_initialized_error();
    return body(*guard->database);
  }

  // Opens the library at `path` unless one is already held; a failure keeps
  // nothing, so the next call tries the whole open again. The unlocked flag
  // is set when no password is configured.
  Result<InitializeOutcome> initialize(const std::string& path);
  // The open of `initialize`, made ahead of it (at launch, while the window
  // starts) and kept, not installed: until `initialize` of the same path
  // takes it, answer or refusal, every guard answers as if nothing were
  // open. It holds the library lock while it runs, so an `initialize`
  // meanwhile waits for it. Does nothing once an initialisation was asked.
  void open_ahead(const std::string& path);

  // The library file: the open database's path under the full guard, or
  // without an open database the file the last initialisation refused (which
  // no password guards: it could not be read). Not initialised before that.
  Result<std::string> file_path();
  // Whether a database is open.
  Result<bool> is_open();

  // Whether a password is configured, under the guard without the password test.
  Result<bool> is_password_set();
  // A password is configured and the user has not unlocked.
  Result<bool> is_locked();
  bool is_unlocked() const { return unlocked_.load(); }
  // A single atomic store: the unlock, set and remove commands after their
  // guarded call, the first open and a restore.
  void set_unlocked(bool unlocked) { unlocked_.store(unlocked); }
  // Under the library lock (no database: not initialized): clears the
  // unlocked flag when a password is configured.
  Status lock_if_password_set();

  // The library lock itself, no check made: for the restore that replaces
  // the database in place, the clean-up that must not run beside it, and the
  // fixtures that install a database.
  Result<SlotGuard> lock_slot() { return slot_.lock(); }
  Result<ReaderGuard> lock_reader() { return reader_.lock(); }
  bool is_poisoned() const { return slot_.is_poisoned(); }
  void mark_poisoned() { slot_.mark_poisoned(); }

  // Called by the database slot, under the library lock.
  void open_reader(const std::string& path);
  void close_reader();

  static AppError not_initialized_error();
  static AppError authentication_required_error();

 private:
  // The password test of the full guards, on the connection they hold.
  Status ensure_unlocked(Connection& connection);
  // Opens the read connection on `path` again, under the reader lock held;
  // never throws (a failure leaves it closed).
  static void open_reader_locked(ReadLibrary& reader, const std::string& path) noexcept;
  static void reopen_reader(ReadLibrary& reader) noexcept;

  PoisonMutex<LibraryState> slot_{std::in_place, this};  // the library lock
  PoisonMutex<ReadLibrary> reader_;
  std::atomic<bool> unlocked_{false};
};

}  // namespace korvane::db
