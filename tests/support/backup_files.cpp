/*
 * Builds library, backup and bare SQLite files on disk and reads back what a test needs to
 * compare. A marker travels as a tag name: write_marked_library stores it, write_marked_backup
 * copies that library into a backup, and read_markers lists the tag names found in a file. The
 * writers of databases throw when a step fails, so a broken fixture stops the test at once, while
 * read_markers answers nullopt because a file that won't open can be an expected outcome.
 */
#include "support/backup_files.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "auth/password_hash.h"
#include "backup/backup_files.h"
#include "db/library_database.h"

namespace korvane::testing {

namespace {

void must(const db::DbStatus& status, const std::string& what) {
  if (!status) throw std::runtime_error(what + ": " + status.error().detail);
}

}  // namespace

void insert_marker(db::Connection& connection, const std::string& marker) {
  // ?1 is used twice, so the name and the normalized name are both the marker exactly as given.
  auto stmt = connection.prepare_uncached(
      "INSERT INTO tags (name, normalized_name, color, icon, created_at, updated_at) "
      "VALUES (?1, ?1, '#112233', NULL, 0, 0)");
  if (!stmt) throw std::runtime_error("insert_marker: " + stmt.error().detail);
  must(stmt->bind_all(marker).run(), "insert_marker");
}

void write_marked_library(const std::string& path, const std::string& marker,
                          const std::optional<std::string>& password_hash) {
  auto opened = db::open_database(path);
  if (!opened) throw std::runtime_error("open_database: " + opened.error().message);
  db::Connection& connection = opened->database.connection;
  insert_marker(connection, marker);
  if (password_hash) {
    auto stmt = connection.prepare_uncached("UPDATE settings SET password_hash = ?1 WHERE id = 1");
    must(stmt->bind_all(*password_hash).run(), "password");
  }
  // The connection is closed, and the close checked, before returning, because callers go on to
  // open or copy the file by its path.
  must(connection.close(), "close");
}

std::string write_marked_backup(const std::string& destination, const std::string& marker,
                                const std::optional<std::string>& password_hash) {
  const std::string source = destination + ".source.sqlite3";
  write_marked_library(source, marker, password_hash);
  // Opened with false, as in read_markers, so the file is not created here: it has to be the
  // library just written.
  auto opened = db::open_database(source, false);
  if (!opened) throw std::runtime_error("reopen: " + opened.error().message);
  auto written = backup::create_backup_file(opened->database, source, destination);
  if (!written) throw std::runtime_error("create_backup_file: " + written.error().message);
  must(opened->database.connection.close(), "close");
  return written->path;
}

std::optional<std::vector<std::string>> read_markers(const std::string& path) {
  auto opened = db::open_database(path, false);
  if (!opened) return std::nullopt;
  auto stmt = opened->database.connection.prepare_uncached("SELECT name FROM tags ORDER BY id");
  if (!stmt) return std::nullopt;
  std::vector<std::string> names;
  // A step has three outcomes: an error, a row, or the end. An error drops the names read so far,
  // so a partial list is never returned; an empty list means the library was read and has no tags.
  while (true) {
    auto row = stmt->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    names.push_back(*stmt->text(0));
  }
  return names;
}

void write_sqlite_file(const std::string& path, std::int64_t application_id, std::int64_t user_version) {
  auto opened = db::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!opened) throw std::runtime_error("open " + path);
  // The path must not already hold a table t, or this throws.
  must(opened->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);"), "table");
  must(opened->exec("PRAGMA application_id = " + std::to_string(application_id)), "application_id");
  must(opened->exec("PRAGMA user_version = " + std::to_string(user_version)), "user_version");
  must(opened->close(), "close");
}

std::string cheap_password_hash(const std::string& password) {
  std::array<std::uint8_t, auth::kSaltBytes> salt{};
  // A fixed salt makes the same password give the same hash on each run.
  salt.fill(7);
  auth::Argon2Phc settings = auth::default_hash_settings(salt);
  // Argon2 needs at least 8 KiB for each lane, so this can't go lower.
  settings.m_cost = 8;
  settings.t_cost = 1;
  auto phc = auth::hash_password_with(password, settings);
  if (!phc) throw std::runtime_error("hash: " + phc.error().message);
  return *phc;
}

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool exists(const std::string& path) {
  struct stat info{};
  // lstat does not follow a symbolic link, so a dangling link still counts as existing.
  return ::lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> files_named(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) found.push_back(entry.path().string());
  }
  // Directory iteration has no defined order; sorting gives tests a stable list to compare.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace korvane::testing
