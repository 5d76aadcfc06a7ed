#include "db/library.h"

#include <sqlite3.h>

#include <optional>
#include <utility>

#include "db/settings_queries.h"

namespace korvane::db {

void DatabaseSlot::reset() {
  if (owner_ != nullptr) owner_->close_reader();
  value_.reset();
}

LibraryDatabase& DatabaseSlot::emplace(LibraryDatabase database) {
  reset();
  value_.emplace(std::move(database));
  if (owner_ != nullptr) owner_->open_reader(value_->path);
  return *value_;
}

DatabaseSlot& DatabaseSlot::operator=(LibraryDatabase database) {
  emplace(std::move(database));
  return *this;
}

Result<InitializeOutcome> Library::initialize(const std::string& path) {
  auto guard = KV_TRY(slot_.lock());
  if (guard->status) return InitializeOutcome{*guard->status, false};
  guard->file_path = path;

  // Everything below either installs the new connection whole or drops it:
  // a half-initialised state would answer commands with a database that the
  // password test never saw.
  std::optional<OpenAhead> ahead = std::exchange(guard->ahead, std::nullopt);
  // Taken once: a refusal is answered as the open's own, and the next call
  // tries the whole open again.
  Result<OpenedDatabase> attempt = ahead && ahead->path == path ? std::move(ahead->opened) : open_database(path);
  ahead.reset();
  OpenedDatabase opened = KV_TRY(std::move(attempt));
  const bool password = KV_TRY(queries::is_password_set(opened.database.connection));
  guard->database.reset();
  guard->database.emplace(std::move(opened.database));
  guard->status = opened.status;
  unlocked_.store(!password);
  return InitializeOutcome{opened.status, opened.is_first_run};
}

void Library::open_ahead(const std::string& path) {
  auto locked = slot_.lock();
  if (!locked) return;
  auto& guard = *locked;
  if (guard->file_path || guard->status || guard->ahead) return;
  // An exception here marks the lock as the open within initialize would.
  guard->ahead.emplace(OpenAhead{path, open_database(path)});
}

Result<std::string> Library::file_path() {
  auto guard = KV_TRY(slot_.lock());
  if (guard->database) {
    KV_CHECK(ensure_unlocked(*guard->database));
    return guard->database->path;
  }
  if (guard->file_path) return *guard->file_path;
  return not_initialized_error();
}

Result<bool> Library::is_open() {
  auto guard = KV_TRY(slot_.lock());
  return guard->database.has_value();
}

Result<bool> Library::is_password_set() {
  return with_connection([](LibraryDatabase& db) { return queries::is_password_set(db.connection); });
}

Result<bool> Library::is_locked() {
  const bool configured = KV_TRY(is_password_set());
  return configured && !unlocked_.load();
}

Status Library::lock_if_password_set() {
  auto guard = KV_TRY(slot_.lock());
  if (!guard->database) return not_initialized_error();
  if (KV_TRY(queries::is_password_set(guard->database->connection))) unlocked_.store(false);
  return {};
}

Status Library::ensure_unlocked(Connection& connection) {
  const bool password = KV_TRY(queries::is_password_set(connection));
  if (password && !unlocked_.load()) return authentication_required_error();
  return {};
}

void Library::open_reader(const std::string& path) {
  auto guard = reader_.lock();
  if (guard) open_reader_locked(**guard, path);
}

void Library::open_reader_locked(ReadLibrary& reader, const std::string& path) noexcept {
  try {
    reader.database.reset();
    // A library that cannot be read this way is still served, by the full
    // guard on its own connection.
    auto connection = Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!connection || !configure_read_connection(*connection)) return;
    reader.database.emplace(LibraryDatabase{path, std::move(*connection)});
  } catch (...) {
    reader.database.reset();
  }
}

void Library::reopen_reader(ReadLibrary& reader) noexcept {
  try {
    if (!reader.database) return;
    const std::string path = reader.database->path;
    open_reader_locked(reader, path);
  } catch (...) {
    reader.database.reset();
  }
}

void Library::close_reader() {
  auto guard = reader_.lock();
  if (guard) (*guard)->database.reset();
}

AppError Library::not_initialized_error() {
  return new_app_error(ErrorCode::AppNotInitialized, messages::kNotInitialized, true);
}

AppError Library::authentication_required_error() {
  return new_app_error(ErrorCode::AuthenticationRequired, messages::kAuthenticationRequired, true);
}

}  // namespace korvane::db
