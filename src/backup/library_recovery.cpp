#include "backup/library_recovery.h"

#include "backup/backup_files.h"
#include "backup/foreign_backup.h"
#include "backup/leftovers.h"
#include "db/library_file.h"
#include "platform/durable_files.h"

namespace korvane::backup {

namespace {

// The cause first, then what became of the library.
AppError recovery_failed(AppError cause, const std::string& path) {
  AppError error = std::move(cause);
  error.message += " ";
  error.message += messages::kRecoveryFailed;
  error.recoverable = true;
  return std::move(error).with_detail_text("databasePath", path);
}

bool nothing_read(const db::SalvagedRows& rows) {
  return rows.settings_lost && rows.items == 0 && rows.tags == 0 && rows.folders == 0 && rows.watch_roots == 0;
}

// The recovered file takes the damaged one's name, which never stands empty:
// the damaged file gets its aside name as a second link first.
Result<std::string> put_in_place(const std::string& recovered, const std::string& path, platform::FileOps& ops) {
  db::LibraryInstall install =
      KV_TRY(db::LibraryInstall::run(path, recovered, db::PreviousName{db::kAsideDamaged, {}}, ops));
  if (!install.previous_name()) {
    install.undo();
    return io_error();
  }
  install.keep();
  return *install.previous_name();
}

}  // namespace

Result<RecoverLibraryResult> recover_library(state::AppState& state, platform::FileOps& ops) {
  const RestoreTurn turn = KV_TRY(RestoreTurn::take());
  // Its staging file is no leftover while it runs.
  const RestoreInProgress running;
  if (KV_TRY(state.library.is_open())) return validation_error(messages::kRecoveryNeedsRefusedLibrary);
  const std::string path = KV_TRY(state.library.file_path());
  const std::string staging = KV_TRY(temp_sibling_path(path, "restore"));
  TempFileCleanup cleanup(staging);
  const std::string scratch = KV_TRY(temp_sibling_path(path, "restore"));
  const TempFileCleanup scratch_cleanup(scratch);

  auto rows = db::salvage_library_rows(path, staging, scratch);
  if (!rows) return recovery_failed(std::move(rows).error(), path);
  if (nothing_read(*rows))
    return recovery_failed(new_app_error(ErrorCode::DatabaseCorrupt, messages::kNothingRecovered, false), path);
  if (auto flushed = flush_file_to_disk(staging); !flushed) return recovery_failed(std::move(flushed).error(), path);

  auto guard = KV_TRY(state.library.lock_slot());
  // An initialisation that opened the file meanwhile keeps it.
  if (guard->database) return validation_error(messages::kRecoveryNeedsRefusedLibrary);
  auto aside = put_in_place(staging, path, ops);
  if (!aside) return recovery_failed(std::move(aside).error(), path);
  cleanup.release();
  return RecoverLibraryResult{*rows, std::move(*aside)};
}

}  // namespace korvane::backup
