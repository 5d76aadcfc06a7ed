/*
 * Opens a database file and places it in an AppState's library slot, from which the accessors then
 * hand out references. The slot is filled before the library is marked unlocked.
 */
#include "support/library.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace korvane::testing {

TempLibrary::TempLibrary() : TempLibrary(std::string()) {}

// dir_ is declared before db_path_, so the folder exists when the default path is joined.
TempLibrary::TempLibrary(std::string db_path)
    : db_path_(db_path.empty() ? dir_.join("korvane.sqlite3") : std::move(db_path)),
      state_(std::make_unique<state::AppState>()) {
  auto opened = db::open_database(db_path_);
  if (!opened) throw std::runtime_error("open_database failed: " + opened.error().message);
  auto guard = state_->library.lock_slot();
  (*guard)->database = std::move(opened->database);
  (*guard)->status = opened->status;
  state_->library.set_unlocked(true);
}

db::Connection& TempLibrary::connection() { return database().connection; }

db::LibraryDatabase& TempLibrary::database() {
  // Tests run on one thread; the fixture reaches in without the guard.
  auto guard = state_->library.lock_slot();
  return *(*guard)->database;
}

// ASSERT_TRUE returns from this function only, so the caller runs on after a failed statement.
void TempLibrary::exec(const std::string& sql) {
  auto result = connection().exec(sql);
  ASSERT_TRUE(result.has_value()) << sql << ": " << result.error().detail;
}

}  // namespace korvane::testing
