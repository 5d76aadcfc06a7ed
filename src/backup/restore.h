// Restoring a backup over the live library while the application runs. The
// chosen file is only read: it is copied and upgraded into a staging file
// beside the database, a safety copy of the live library is written, and
// under the library lock the staged file takes the database's name. At every
// moment the database's name holds either the previous library or the
// restored one, whole: the previous file gets its rollback name as a second
// link before the staged file is renamed over it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backup/foreign_backup.h"
#include "core/result.h"
#include "app/state.h"

namespace korvane::backup {

namespace messages {
inline constexpr std::string_view kScanBlocksRestore = "Attends la fin du scan avant de restaurer une sauvegarde.";
}  // namespace messages

inline constexpr std::string_view kSafetyCopyPrefix = "Korvane-before-restore-";
inline constexpr std::string_view kRollbackExtension = "sqlite3.restore-rollback";

struct RestoreBackupResult {
  bool restored = true;
  std::optional<std::string> safety_backup_path;
  bool restart_required = false;
  bool operator==(const RestoreBackupResult&) const = default;
};

// The moments of a restore, in order. Each names the operation that follows it.
enum class RestoreStep : std::uint8_t {
  StageCopy,         // copying the chosen backup into the staging file
  StageUpgrade,      // migrating and checking the staged copy
  StageVerify,       // reopening the staged copy as a backup
  SafetyCopy,        // writing the safety copy of the live library
  StopWatcher,
  CloseLive,         // closing the live connection
  ClearRollback,     // deleting a rollback file left by an earlier run
  ClearCompanions,   // deleting the live database's -wal and -shm files
  LinkRollback,      // giving the live file its rollback name
  MoveStagedIn,      // renaming the staged file over the database
  OpenRestored,
  ReadPasswordFlag,  // reading the restored library's password flag
  RemoveRollback,
  RestartWatcher,
};
inline constexpr int kRestoreStepCount = 14;

// Called before each step; an error it returns stands for that step's own
// failure. The seam through which tests fail or kill a restore at step k.
using FaultPoint = std::function<Status(RestoreStep)>;

// How the restore stops and restarts the watcher service.
struct WatcherControl {
  std::function<Status()> stop;
  std::function<Status()> restart;
  // The restored library is in place: what the watcher kept of the previous
  // one (changes not yet written, recent moves by item id) must not reach it.
  std::function<void()> forget_library = {};
};

struct RestoreOutcome {
  RestoreBackupResult result;
  // A failure after the restored library was installed (its lock test or the
  // watcher restart). The restore has taken effect, so it is not the
  // command's answer: the front end must still reload the restored library.
  std::optional<AppError> after_install_error;
};

// The database path with its extension replaced by "sqlite3.restore-rollback".
std::string rollback_path_for(std::string_view database_path);

// The library file's path: the open database's under the full library
// guard, or the file its open refused (db::Library::file_path).
Result<std::string> database_path(state::AppState& state);

// What becomes of the library the restore replaces.
struct PreviousLibrary {
  // Kept for good under "<name>.<aside_reason>-<date and time>", with its journal,
  // instead of a rollback copy: a library that was refused at open or could
  // not be copied. It is kept, never trusted, and never checked.
  bool keep_aside = false;
  std::string_view aside_reason;
  bool was_open = true;  // reopened if the swap fails
};

// Validates the chosen backup and copies it, upgraded to the current
// schema and checked, into a staging file beside the database.
Result<std::string> stage_restore(const std::string& backup_path, const std::string& database_path,
                                  const FaultPoint& fault = {});

// A backup of the live library under the full guard, at the first free name
// "Korvane-before-restore-<seconds>[-n].korvane-backup" of `folder`: an
// earlier safety copy may be the only copy of a library and is never replaced.
Result<std::string> create_safety_backup(state::AppState& state, const std::string& folder,
                                         std::int64_t seconds);

// Puts the staged file in place of the live database and opens it; on a
// failure the previous library is put back and reopened (when it was open).
// Answers where the previous library was kept aside, if it was.
Result<std::optional<std::string>> install_restored_database(state::AppState& state, const std::string& staging_path,
                                                             const FaultPoint& fault = {},
                                                             PreviousLibrary previous = {});

// The work a staging may do, in progress checks of SQLite (db::WorkBudgetScope),
// for a chosen file of `file_bytes`.
std::int64_t staging_work_budget(std::int64_t file_bytes, const RestoreLimits& limits);

// `stage_restore` within the budget its file's size gives: past it, the
// restore is refused.
Result<std::string> stage_within_budget(const std::string& backup_path, const std::string& database_path,
                                        const FaultPoint& fault, const RestoreLimits& limits);

// The whole restore of the file at `backup_path`, one at a time, its staging
// within the budget of `limits`.
Result<RestoreOutcome> restore_backup(state::AppState& state, const std::string& backup_path,
                                      const WatcherControl& watcher, const FaultPoint& fault = {},
                                      const RestoreLimits& limits = {});

}  // namespace korvane::backup
