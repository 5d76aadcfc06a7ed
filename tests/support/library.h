// A real library database in a temporary folder, opened and migrated, and
// an AppState holding it (unlocked, as after a first initialisation).
#pragma once

#include <memory>
#include <string>

#include "app/state.h"
#include "support/temp_dir.h"

namespace korvane::testing {

class TempLibrary {
 public:
  TempLibrary();
  // The library file at `db_path` instead, in a folder the test made.
  explicit TempLibrary(std::string db_path);
  db::Connection& connection();
  db::LibraryDatabase& database();
  state::AppState& state() { return *state_; }
  const std::string& db_path() const { return db_path_; }
  const TempDir& dir() const { return dir_; }
  // Runs SQL directly (fixtures); fails the test on error.
  void exec(const std::string& sql);

 private:
  TempDir dir_;
  std::string db_path_;
  std::unique_ptr<state::AppState> state_;
};

}  // namespace korvane::testing
