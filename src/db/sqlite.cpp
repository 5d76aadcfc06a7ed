/*
 * Wraps the SQLite C API so that destructors release its handles and failures come back as DbError
 * values, which can be mapped to an AppError. A Connection configures the handle and caches
 * compiled statements by their text. A Statement borrows one, is bound, stepped and read, and
 * hands it back when destroyed, so it must not outlive its connection. While a statement runs,
 * SQLite calls check_interrupt, which consults a process-wide stop flag and the running thread's
 * cancel flag and work budget, set by the scope types. A Transaction that was not committed rolls
 * back on destruction.
 */
#include "db/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>

#include "db/library_functions.h"
#include "db/work_progress.h"
#include "db/write_failure_messages.h"
#include "core/utf8.h"

namespace korvane::db {

namespace {

// SQLite owns the message and may overwrite it at the next call on the handle, so build the error
// before any reset or close. Without a handle the detail stays empty.
DbError sqlite_failure(sqlite3* db, int code) {
  DbError error;
  error.kind = DbError::Kind::Sqlite;
  error.code = code;
  if (db != nullptr) error.detail = sqlite3_errmsg(db);
  return error;
}

// For values this wrapper refuses although SQLite reported no failure; the code is not set here,
// so kind tells what happened.
DbError own_failure(DbError::Kind kind, int column) {
  DbError error;
  error.kind = kind;
  error.detail = "column " + std::to_string(column);
  return error;
}

// Shared by all threads and only ever set, never cleared.
std::atomic<bool> g_every_statement_interrupted{false};
// These belong to the thread that runs the statement, not to a connection: a scope covers whatever
// connections its thread uses and has no effect on other threads.
thread_local const std::atomic<bool>* t_cancel = nullptr;
thread_local bool* t_stopped = nullptr;  // the scope's record of a stop
thread_local std::chrono::steady_clock::time_point t_step_started;
// Empty means unlimited. It may reach -1, which marks it as overspent; 0 still lets the current
// statement go on until the next check.
thread_local std::optional<std::int64_t> t_budget;  // progress checks left to the scope's statements

// The clock matters only to the cancel grace period, so it is not read when no InterruptScope is
// active.
void note_step_start() {
  if (t_cancel != nullptr) t_step_started = std::chrono::steady_clock::now();
}

// SQLite calls it every few thousand instructions of a running statement.
int check_interrupt(void*) {
  tick_work();
  // Returning nonzero makes SQLite abort the statement with SQLITE_INTERRUPT. This flag allows no
  // grace period.
  if (g_every_statement_interrupted.load(std::memory_order_relaxed)) return 1;
  // With a budget of 3, three checks bring it to 0 and the fourth to -1, which stops the
  // statement. A stop for this reason is not recorded in t_stopped.
  if (t_budget && --*t_budget < 0) return 1;
  if (t_cancel == nullptr || !t_cancel->load(std::memory_order_relaxed)) return 0;
  // A cancelled statement may still finish if it is quick. The time counts from the latest step or
  // exec, so a loop of short steps is not stopped here and has to look at the flag itself.
  if (std::chrono::steady_clock::now() - t_step_started < std::chrono::milliseconds(kInterruptGraceMilliseconds)) {
    return 0;
  }
  *t_stopped = true;
  // The flag is set only when a cancel request really cut a statement short, which tells it apart
  // from a request that came too late to matter.
  return 1;
}

// Also the size of one budget unit: 100 units allow roughly 409,600 virtual machine instructions.
constexpr int kInterruptCheckInstructions = 4096;

}  // namespace

// Keeps a pointer to the caller's flag, which must outlive the scope. Scopes may nest on one
// thread; the inner flag then replaces the outer one until it ends.
InterruptScope::InterruptScope(const std::atomic<bool>& requested) : previous_(t_cancel), previous_stopped_(t_stopped) {
  t_cancel = &requested;
  t_stopped = &stopped_;
}

// Restores what the constructor saved, so scopes must end in the reverse order of their start, on
// the same thread.
InterruptScope::~InterruptScope() {
  t_cancel = previous_;
  t_stopped = previous_stopped_;
}

void interrupt_every_statement() { g_every_statement_interrupted.store(true, std::memory_order_relaxed); }

// Covers the global stop and an overspent budget, but not a pending cancel request, which may
// still be within its grace period.
bool interrupting_now() {
  return g_every_statement_interrupted.load(std::memory_order_relaxed) || (t_budget && *t_budget < 0);
}

// A nested scope can narrow the budget but not widen it: asking for 50 when 10 are left grants 10.
WorkBudgetScope::WorkBudgetScope(std::int64_t units) : granted_(units), previous_(t_budget) {
  t_budget = previous_ ? std::min(*previous_, units) : units;
  granted_ = *t_budget;
}

// If 10 were left outside, 3 were granted here and 2 used, the enclosing scope continues with 8.
WorkBudgetScope::~WorkBudgetScope() {
  // What this scope used is spent for the enclosing one too.
  if (previous_ && t_budget) previous_ = *previous_ - (granted_ - *t_budget);
  t_budget = previous_;
}

bool WorkBudgetScope::spent() const { return t_budget && *t_budget < 0; }

// Counts the check that overspent as well: a grant of 3 that ran out reports 4. It reads the
// thread's current budget, so ask while this scope is the innermost one.
std::int64_t WorkBudgetScope::used() const { return t_budget ? granted_ - *t_budget : 0; }

bool DbError::is_constraint() const { return is_sqlite(SQLITE_CONSTRAINT); }

// Compares extended codes, which open switches on; the primary constraint code alone would match
// neither.
bool DbError::is_unique_violation() const {
  return kind == Kind::Sqlite && (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY);
}

DbError::operator AppError() const { return map_sqlite_error(*this); }

AppError map_sqlite_code(int extended_code) {
  // The low byte is the primary code, so every extended variant lands in its family:
  // SQLITE_CORRUPT_VTAB is 267, and 267 & 0xff is 11, SQLITE_CORRUPT.
  switch (extended_code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return new_app_error(ErrorCode::DatabaseBusy, messages::kDatabaseBusy, true);
    case SQLITE_CORRUPT:
      // Damage reported for a virtual table or an index gets its own message, since it concerns
      // derived data.
      if (extended_code == SQLITE_CORRUPT_VTAB || extended_code == SQLITE_CORRUPT_INDEX)
        return new_app_error(ErrorCode::DatabaseCorrupt, kDerivedDamageMessage, false);
      return new_app_error(ErrorCode::DatabaseCorrupt, messages::kDatabaseCorrupt, false);
    case SQLITE_NOTADB:
      return new_app_error(ErrorCode::DatabaseCorrupt, messages::kDatabaseCorrupt, false);
    // Same code as any other failed write; the text names what the user can mend.
    case SQLITE_FULL:
      return new_app_error(ErrorCode::DatabaseUnavailable, kDatabaseDiskFullMessage, true);
    case SQLITE_READONLY:
      return new_app_error(ErrorCode::DatabaseUnavailable, kDatabaseReadOnlyMessage, true);
    default:
      return new_app_error(ErrorCode::DatabaseUnavailable, messages::kDatabaseUnavailable, true);
  }
}

// Failures of this wrapper, such as a wrong column type, have no SQLite code and take the default
// branch.
AppError map_sqlite_error(const DbError& error) {
  if (error.kind == DbError::Kind::Sqlite) return map_sqlite_code(error.code);
  return map_sqlite_code(SQLITE_ERROR);
}

// ---- Statement ----

Statement::Statement(sqlite3_stmt* stmt, bool* in_use) : stmt_(stmt), in_use_(in_use) {}

// The null stmt_ is what disarms the source: its destructor returns before it looks at in_use_, so
// the cache entry is released once.
Statement::Statement(Statement&& other) noexcept
    : stmt_(other.stmt_), in_use_(other.in_use_), bind_error_(other.bind_error_) {
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // Without an in_use flag the statement is not in the cache and this object owns it.
  if (in_use_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  // A cached statement is kept for the next borrower. The reset ends its read and the cleared
  // bindings keep old values out of the next use; only then is it marked free.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  *in_use_ = false;
}

// SQLite gets no destructor and takes no ownership, so the object must live as long as the
// statement uses it, and type must be a string that stays in place, such as a literal. SQL sees
// the value as NULL.
Statement& Statement::bind_pointer(int index, const void* pointer, const char* type) {
  int rc = sqlite3_bind_pointer(stmt_, index, const_cast<void*>(pointer), type, nullptr);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  // Binds can be chained because the first failure is kept and reported by the next step; later
  // ones do not replace it.
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may die right after the call.
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

// True means a row is ready to read, false that the statement is done.
DbResult<bool> Statement::step() {
  if (bind_error_ != 0) return sqlite_failure(nullptr, bind_error_);
  note_step_start();
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  DbError error = sqlite_failure(sqlite3_db_handle(stmt_), sqlite3_extended_errcode(sqlite3_db_handle(stmt_)));
  // If the handle holds no error, the step's own result is used, so a failure never carries a
  // success code.
  if ((error.code & 0xff) == SQLITE_OK) error.code = rc;
  // Comes after the error was copied; it ends the failed run so that the statement no longer
  // counts as active.
  sqlite3_reset(stmt_);
  return error;
}

// Rows are stepped over and dropped, so a SELECT called for its side effects runs to its end too.
DbStatus Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return std::move(row).error();
    if (!*row) return {};
  }
}

// For queries that must yield a row; an empty result becomes a NoRow error.
DbStatus Statement::step_row() {
  auto row = step();
  if (!row) return std::move(row).error();
  if (!*row) return DbError{DbError::Kind::NoRow, 0, "no row"};
  return {};
}

// Bindings and a remembered bind error survive this; it only rewinds the statement.
void Statement::reset() { sqlite3_reset(stmt_); }

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

DbResult<std::int64_t> Statement::int64(int column) const {
  // The stored type is checked first because SQLite would convert silently, for example the text
  // 'abc' to 0.
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
    case SQLITE_NULL: return own_failure(DbError::Kind::NullValue, column);
    default: return own_failure(DbError::Kind::WrongType, column);
  }
}

DbResult<std::optional<std::int64_t>> Statement::optional_int64(int column) const {
  if (is_null(column)) return std::optional<std::int64_t>{};
  auto value = int64(column);
  if (!value) return std::move(value).error();
  return std::optional<std::int64_t>{*value};
}

DbResult<bool> Statement::boolean(int column) const {
  auto value = int64(column);
  if (!value) return std::move(value).error();
  // Any nonzero integer counts as true, so a stored 2 does too.
  return *value != 0;
}

DbResult<std::optional<bool>> Statement::optional_boolean(int column) const {
  if (is_null(column)) return std::optional<bool>{};
  auto value = boolean(column);
  if (!value) return std::move(value).error();
  return std::optional<bool>{*value};
}

DbResult<std::string> Statement::text(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_TEXT: {
      const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
      // Asked after the text pointer, so that the size belongs to the UTF-8 form. The pointer
      // lasts only until the next step or reset, hence the copy returned below.
      const int size = sqlite3_column_bytes(stmt_, column);
      std::string_view view(data == nullptr ? "" : data, static_cast<std::size_t>(size));
      if (!is_valid_utf8(view)) return own_failure(DbError::Kind::InvalidUtf8, column);
      return std::string(view);
    }
    case SQLITE_NULL: return own_failure(DbError::Kind::NullValue, column);
    default: return own_failure(DbError::Kind::WrongType, column);
  }
}

DbResult<std::optional<std::string>> Statement::optional_text(int column) const {
  if (is_null(column)) return std::optional<std::string>{};
  auto value = text(column);
  if (!value) return std::move(value).error();
  return std::optional<std::string>{std::move(*value)};
}

DbResult<std::string> Statement::shown_text(int column) const {
  // NULL and other types go to text() for its error. Only ill-formed bytes are treated
  // differently: they are repaired here, where text() refuses them.
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return text(column);
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return to_valid_utf8(std::string_view(data == nullptr ? "" : data, static_cast<std::size_t>(size)));
}

DbResult<std::optional<std::string>> Statement::optional_shown_text(int column) const {
  if (is_null(column)) return std::optional<std::string>{};
  auto value = shown_text(column);
  if (!value) return std::move(value).error();
  return std::optional<std::string>{std::move(*value)};
}

DbResult<std::uint64_t> Statement::count(int column) const {
  auto value = int64(column);
  if (!value) return std::move(value).error();
  // Keeps a negative number from wrapping: -1 would turn into 18446744073709551615.
  if (*value < 0) return own_failure(DbError::Kind::OutOfRange, column);
  return static_cast<std::uint64_t>(*value);
}

// ---- Connection ----

DbResult<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    DbError error = sqlite_failure(db, db != nullptr ? sqlite3_extended_errcode(db) : rc);
    // A failed open can still leave a handle that must be closed; closing a null one does nothing.
    sqlite3_close_v2(db);
    return error;
  }
  sqlite3_extended_result_codes(db, 1);
  // A file brings data, never behaviour: functions and virtual tables that
  // are not marked harmless may not run from its schema (triggers, views,
  // defaults, checks), and no SQL may edit the schema's text or the pages
  // beneath it. The program's own triggers are temporary ones (created per
  // connection), which run with the connection's trust.
  rc = sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  if (rc != SQLITE_OK) {
    DbError error = sqlite_failure(db, rc);
    sqlite3_close_v2(db);
    return error;
  }
  // Set per connection, while the state it consults belongs to the thread that runs the statement.
  sqlite3_progress_handler(db, kInterruptCheckInstructions, &check_interrupt, nullptr);
  // A row that REPLACE removes must pass through the delete triggers that
  // keep the derived structures in step, as any other deleted row does. A
  // statement that fires triggers keeps a journal of its own, to undo itself
  // alone: in memory, not as a temporary file written for every row.
  if (rc = register_library_functions(db); rc == SQLITE_OK)
    rc = sqlite3_exec(db, "PRAGMA recursive_triggers = 1; PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    DbError error = sqlite_failure(db, rc);
    sqlite3_close_v2(db);
    return error;
  }
  // From here the Connection owns the handle; until now each failure had to close it by hand.
  Connection connection;
  connection.db_ = db;
  return connection;
}

Connection::Connection(Connection&& other) noexcept
    : db_(other.db_),
      cache_(std::move(other.cache_)),
      reader_state_(std::move(other.reader_state_)),
      blocks_state_(std::move(other.blocks_state_)) {
  other.db_ = nullptr;
  // The source gets a new empty map because finalize_all dereferences cache_ without a check.
  other.cache_ = std::make_unique<std::unordered_map<std::string, CacheEntry>>();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The old statements must go before their handle is closed and before the cache that lists
    // them is replaced.
    finalize_all();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    reader_state_ = std::move(other.reader_state_);
    blocks_state_ = std::move(other.blocks_state_);
    other.db_ = nullptr;
    other.cache_ = std::make_unique<std::unordered_map<std::string, CacheEntry>>();
  }
  return *this;
}

Connection::~Connection() {
  finalize_all();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// Needs the handle still open. Repeating it is harmless for the cache, which is empty after the
// first call.
void Connection::finalize_all() {
  for (auto& [sql, entry] : *cache_) sqlite3_finalize(entry.stmt);
  cache_->clear();
  if (db_ != nullptr) release_library_statements(db_);
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  // The key is the exact text, so queries that differ by one space are compiled and kept
  // separately.
  auto it = cache_->find(std::string(sql));
  if (it != cache_->end()) {
    if (!it->second.in_use) {
      it->second.in_use = true;
      return Statement(it->second.stmt, &it->second.in_use);
    }
    return prepare_uncached(sql);  // re-entrant use of the same text
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return sqlite_failure(db_, sqlite3_extended_errcode(db_));
  // An unordered_map keeps its elements in place when it grows, so the pointer to in_use stays
  // valid as other texts are added.
  auto& entry = (*cache_)[std::string(sql)];
  entry = CacheEntry{stmt, true};
  return Statement(stmt, &entry.in_use);
}

DbResult<Statement> Connection::prepare_uncached(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return sqlite_failure(db_, sqlite3_extended_errcode(db_));
  // The null flag tells the Statement to finalize instead of returning to the cache.
  return Statement(stmt, nullptr);
}

DbStatus Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise. It runs each
  // statement in the text and stops at the first failure; outside a transaction, earlier ones keep
  // their effect.
  std::string owned(sql);
  note_step_start();
  int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return sqlite_failure(db_, sqlite3_extended_errcode(db_));
  return {};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

DbStatus Connection::set_busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return sqlite_failure(db_, rc);
  return {};
}

DbStatus Connection::close() {
  if (db_ == nullptr) return {};
  finalize_all();
  // Unlike sqlite3_close_v2, this refuses while statements are unfinalized. db_ then stays set, so
  // close can be tried again and the destructor still releases the handle.
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return sqlite_failure(db_, rc);
  db_ = nullptr;
  reader_state_.reset();
  blocks_state_.reset();
  return {};
}

// ---- Transaction ----

DbResult<Transaction> Transaction::begin(Connection& connection) {
  // IMMEDIATE takes the write lock at once, so a busy database fails here and not at the first
  // write halfway through.
  auto begin = connection.exec("BEGIN IMMEDIATE");
  if (!begin) return std::move(begin).error();
  return Transaction(&connection);
}

Transaction::~Transaction() { rollback(); }

DbStatus Transaction::commit() {
  // Already committed or rolled back: nothing is left to do, and that counts as success.
  if (connection_ == nullptr) return {};
  auto result = connection_->exec("COMMIT");
  if (!result) return result;  // still open: the destructor rolls back
  connection_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (connection_ == nullptr) return;
  (void)connection_->exec("ROLLBACK");
  // Cleared even if ROLLBACK failed, since SQLite may already have rolled back by itself after a
  // serious error.
  connection_ = nullptr;
}

// Runs steps inside one transaction and passes their error on unchanged after undoing their
// writes. SQLite does not nest BEGIN, so this cannot be called while a transaction is open on the
// connection.
Status in_write_transaction(Connection& connection, const std::function<Status()>& steps) {
  auto transaction = Transaction::begin(connection);
  if (!transaction) return Unexpected{AppError(transaction.error())};
  if (auto done = steps(); !done) {
    transaction->rollback();
    return done;
  }
  if (auto committed = transaction->commit(); !committed) {
    transaction->rollback();
    return Unexpected{AppError(committed.error())};
  }
  return {};
}

// ---- ReadTransaction ----

DbResult<ReadTransaction> ReadTransaction::begin(Connection& connection) {
  // A plain BEGIN takes no lock yet; the snapshot starts with the first read.
  auto begin = connection.exec("BEGIN");
  if (!begin) return std::move(begin).error();
  return ReadTransaction(&connection);
}

DbResult<ReadTransaction> ReadTransaction::join(Connection& connection) {
  // Autocommit is off when a transaction is already open. The null connection then makes the
  // destructor leave that transaction to its owner.
  if (sqlite3_get_autocommit(connection.raw()) == 0) return ReadTransaction(nullptr);
  return begin(connection);
}

ReadTransaction::~ReadTransaction() {
  if (connection_ == nullptr) return;
  // Nothing was written: ending it either way only lets the snapshot go.
  if (!connection_->exec("COMMIT")) (void)connection_->exec("ROLLBACK");
}

// Turns 50%_a into 50\%\_a. LIKE has no escape character by default in SQLite, so the query must
// add ESCAPE '\'. Going byte by byte suits UTF-8, where these ASCII bytes do not occur inside
// longer sequences.
std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace korvane::db
