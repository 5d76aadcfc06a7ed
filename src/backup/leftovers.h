// The temporary files of backups and restores, and what a failed or killed
// run leaves of them. Each is recognised by the exact name temp_sibling_path
// gives it (a dot, the target's name, the purpose, a UUID v4, ".tmp", and
// possibly a SQLite journal suffix), so no file of the user's is ever taken
// for one.
//
// Backups and safety copies run one at a time (hold_backups), and the
// clean-ups below hold that turn too; a restore stages its copy without it,
// so it marks itself in progress for its whole run and its staging files are
// left alone meanwhile.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "app/state.h"

namespace korvane::backup {

// A temporary file and the journal files SQLite may have made beside it,
// removed when the scope ends unless released. Removal failures are ignored.
class TempFileCleanup {
 public:
  explicit TempFileCleanup(std::string path) : path_(std::move(path)) {}
  TempFileCleanup(const TempFileCleanup&) = delete;
  TempFileCleanup& operator=(const TempFileCleanup&) = delete;
  ~TempFileCleanup();
  void release() { armed_ = false; }

 private:
  std::string path_;
  bool armed_ = true;
};

// What a temporary name says: the target's name and the purpose.
struct TempSiblingName {
  std::string target_name;
  std::string purpose;
  bool operator==(const TempSiblingName&) const = default;
};

// The parts of a name that temp_sibling_path made, or that SQLite made beside
// one ("-journal", "-wal", "-shm"); nullopt for any other name.
std::optional<TempSiblingName> parse_temp_sibling_name(std::string_view name);

// Marks a restore of this process as running while it lives.
class RestoreInProgress {
 public:
  RestoreInProgress();
  ~RestoreInProgress();
  RestoreInProgress(const RestoreInProgress&) = delete;
  RestoreInProgress& operator=(const RestoreInProgress&) = delete;
};

// Before a backup writes `target`: removes the temporary backup copies left
// in its folder by killed runs, whatever their target's name, and the
// "previous" copies of the same name once the target holds a file again
// (while it does not, one of them is the user's file); only files of this
// process's user.
void remove_stale_temporaries(const std::string& target);

// At initialisation, under the library lock: a rollback copy beside a missing
// database is moved back under the database's name first (io when that
// fails); otherwise, the database's name holding a whole library, the
// rollback copy is stale and removed. Then the data folder and its "backups"
// folder lose the temporary files of earlier runs. Nothing else fails.
Status clear_leftovers(state::AppState& state, const std::string& database_path);

}  // namespace korvane::backup
