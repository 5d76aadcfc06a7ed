// A thin RAII layer over the SQLite C API: one connection owns a cache of
// prepared statements; values are always bound; column reads are strict.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"
#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korvane::db {

// A failure of SQLite itself (with its extended result code) or of this layer.
struct DbError {
  enum class Kind {
    Sqlite,       // `code` holds the extended result code
    NoRow,        // a query that must answer one row answered none
    WrongType,    // a column of another storage type than asked
    NullValue,    // NULL where a value is required
    InvalidUtf8,  // a text column that is not valid UTF-8
    OutOfRange,   // an integer outside the asked range
  };
  Kind kind = Kind::Sqlite;
  int code = 0;
  std::string detail;

  bool is_sqlite(int primary) const { return kind == Kind::Sqlite && (code & 0xff) == primary; }
  bool is_constraint() const;         // SQLITE_CONSTRAINT, any kind
  bool is_unique_violation() const;   // SQLITE_CONSTRAINT_UNIQUE or _PRIMARYKEY

  // The mapping onto the program's error: busy, corrupt, otherwise unavailable.
  operator AppError() const;  // NOLINT: implicit so that KV_TRY can propagate it
};

AppError map_sqlite_error(const DbError& error);
// The primary code (low 8 bits) of an extended SQLite result code decides.
AppError map_sqlite_code(int extended_code);

template <class T>
using DbResult = Result<T, DbError>;
using DbStatus = Result<void, DbError>;

class Connection;

// A prepared statement borrowed from its connection's cache (or a one-off).
// Reset and unbound when it goes out of scope, so it can be reused at once.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in SQL "?1".
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::nullopt_t);
  // A pointer that only SQL functions asking for the same type can read; it
  // must outlive the statement's steps.
  Statement& bind_pointer(int index, const void* pointer, const char* type);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }
  // Binds the arguments to ?1, ?2, ... in order.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Advances: true when a row is available, false when done.
  DbResult<bool> step();
  // Runs to completion, ignoring rows.
  DbStatus run();
  // Steps once and requires a row.
  DbStatus step_row();
  // Back to the start, keeping the bindings.
  void reset();

  // Strict column reads of the current row (0-based columns).
  bool is_null(int column) const;
  DbResult<std::int64_t> int64(int column) const;
  DbResult<std::optional<std::int64_t>> optional_int64(int column) const;
  DbResult<bool> boolean(int column) const;  // any integer other than 0 is true
  DbResult<std::optional<bool>> optional_boolean(int column) const;
  DbResult<std::string> text(int column) const;
  DbResult<std::optional<std::string>> optional_text(int column) const;
  // A text whose invalid UTF-8 sequences read as U+FFFD, for what is only
  // shown: one damaged row must not keep the others from being listed.
  DbResult<std::string> shown_text(int column) const;
  DbResult<std::optional<std::string>> optional_shown_text(int column) const;
  DbResult<std::uint64_t> count(int column) const;  // a non-negative integer

  // A bound parameter failed (binding errors surface at the next step).
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, bool* in_use);
  sqlite3_stmt* stmt_;
  bool* in_use_;  // the cache entry's flag; null for a one-off statement
  int bind_error_ = 0;
};

// Owns one sqlite3 connection. Not thread-safe: callers serialise use
// (the library lock for the long-lived connection).
// How long every connection to a library or a backup waits for another
// connection's lock before it answers busy.
inline constexpr int kBusyTimeoutMs = 5000;

class Connection {
 public:
  static DbResult<Connection> open(const std::string& path, int flags);
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  ~Connection();

  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }

  // A statement from the cache, prepared on first use.
  DbResult<Statement> prepare(std::string_view sql);
  // A statement prepared for this use only (dynamic SQL built per call).
  DbResult<Statement> prepare_uncached(std::string_view sql);
  // Runs a batch of statements, ignoring their rows.
  DbStatus exec(std::string_view sql);
  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  DbStatus set_busy_timeout(int milliseconds);

  // Finalises every statement and closes; an error leaves the connection open.
  DbStatus close();

  // What a reader keeps between its calls on this connection (the item
  // list's match sets), dropped with it.
  std::shared_ptr<void>& reader_state() { return reader_state_; }
  // The text blocks a reader holds in memory (see db/text_blocks.h), kept
  // apart from the match sets, which a caller may drop on their own.
  std::shared_ptr<void>& blocks_state() { return blocks_state_; }

 private:
  struct CacheEntry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  void finalize_all();

  sqlite3* db_ = nullptr;
  std::unique_ptr<std::unordered_map<std::string, CacheEntry>> cache_ =
      std::make_unique<std::unordered_map<std::string, CacheEntry>>();
  std::shared_ptr<void> reader_state_;
  std::shared_ptr<void> blocks_state_;
};

// BEGIN IMMEDIATE on construction; ROLLBACK unless committed.
class Transaction {
 public:
  static DbResult<Transaction> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept : connection_(other.connection_) { other.connection_ = nullptr; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  DbStatus commit();
  void rollback();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_;
};

// Runs `steps` in one write transaction: committed when they succeed; rolled
// back, with their error (or the BEGIN's or COMMIT's) answered, otherwise.
// The steps may touch the disk as well; only their SQL is undone.
Status in_write_transaction(Connection& connection, const std::function<Status()>& steps);

// One consistent view of the last commit for as long as it lives: a deferred
// BEGIN that nothing writes through, ended on destruction.
class ReadTransaction {
 public:
  // A new read transaction; an error when BEGIN fails, one already open included.
  static DbResult<ReadTransaction> begin(Connection& connection);
  // The caller's transaction when one is open on the connection, otherwise a new one.
  static DbResult<ReadTransaction> join(Connection& connection);
  ReadTransaction(ReadTransaction&& other) noexcept : connection_(other.connection_) { other.connection_ = nullptr; }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  ~ReadTransaction();

 private:
  explicit ReadTransaction(Connection* connection) : connection_(connection) {}
  Connection* connection_;  // null when it ends nothing
};

// Statements that run too long can be stopped from another thread. Every
// connection checks, while a statement runs, the cancel flag its thread has
// put in scope and the process-wide stop.
//
// Within the scope, a statement that has run for `kInterruptGrace` since its
// last step when the flag is set is interrupted (SQLITE_INTERRUPT): short
// statements still finish, so a cancel between the writes of one batch never
// splits it, while a statement that would never end is stopped.
inline constexpr int kInterruptGraceMilliseconds = 1000;
class InterruptScope {
 public:
  explicit InterruptScope(const std::atomic<bool>& requested);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // Whether the flag stopped a statement of this scope: the failure that
  // statement answered was asked for, not met.
  bool stopped_a_statement() const { return stopped_; }

 private:
  const std::atomic<bool>* previous_;
  bool* previous_stopped_;
  bool stopped_ = false;
};

// The program is ending: every running and later statement of every
// connection is interrupted at once. Never undone.
void interrupt_every_statement();

// Whether a statement of this thread would be interrupted now regardless of
// any cancel flag (the program is ending, or its work budget is spent): for
// work that steps outside statements, such as an online copy.
bool interrupting_now();

// Within the scope, every statement of this thread is interrupted once the
// statements of the scope have together made `units` checks of the progress
// handler (one every few thousand virtual-machine instructions): work on a
// file from outside is bounded by what it does, not by how fast the machine
// is that day. Nested scopes share the smaller budget.
class WorkBudgetScope {
 public:
  explicit WorkBudgetScope(std::int64_t units);
  ~WorkBudgetScope();
  WorkBudgetScope(const WorkBudgetScope&) = delete;
  WorkBudgetScope& operator=(const WorkBudgetScope&) = delete;

  bool spent() const;
  // The units used so far, for the benchmarks that size budgets.
  std::int64_t used() const;

 private:
  std::int64_t granted_;
  std::optional<std::int64_t> previous_;
};

// Escapes \, % and _ for a LIKE pattern used with ESCAPE '\'.
std::string escape_like(std::string_view text);

}  // namespace korvane::db
