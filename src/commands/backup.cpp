/*
 * Passes library-wide work (backup, restore, recovery, index upkeep) to the backup and database
 * layers through the shared application state, and asks the launcher to open the data folder or a
 * web page. Restore is the one that has to coordinate with the watcher: it holds it for the whole
 * call and lends the restore its callbacks to stop, restart and forget. Failures come back as the
 * result, except one that arises after the restored library is installed, which goes out as a
 * background event.
 */
#include "commands/backup.h"

#include "db/maintenance.h"
#include "core/paths.h"
#include "platform/launcher.h"
#include "platform/random.h"
#include "watcher/watcher_service.h"

namespace korvane::commands {

Result<backup::BackupInfo> create_backup_blocking(const records::CreateBackupInput& input, app::AppHandle& app) {
  return backup::create_backup(app.state, input.destination_path);
}

Result<backup::RestoreBackupResult> restore_backup_blocking(const records::RestoreBackupInput& input,
                                                            app::AppHandle& app) {
  // The empty third argument selects the overload below with an empty fault point; this is not a
  // recursion.
  return restore_backup_blocking(input, app, {});
}

Result<backup::RestoreBackupResult> restore_backup_blocking(const records::RestoreBackupInput& input,
                                                            app::AppHandle& app,
                                                            const backup::FaultPoint& fault) {
  // No watcher starts between the stop and the restore's own restart: a scan
  // ending meanwhile would watch a library being replaced.
  watcher::WatcherHold hold(app.watcher);
  // The callbacks borrow `hold` and `app` by reference, so they are valid only while this call
  // runs.
  backup::WatcherControl watcher{
      [&hold] { return hold.stop(); },
      [&hold, &app] { return hold.restart(app); },
      [&app] { app.watcher.forget_library(); },
  };
  backup::RestoreOutcome outcome = KV_TRY(backup::restore_backup(app.state, input.backup_path, watcher, fault));
  // The restored library is in place: the front end must hear success so
  // that it reloads it, and learns of the rest as a background failure.
  if (outcome.after_install_error) emit_background_error(app.events, kWatcherAfterRestore, *outcome.after_install_error);
  return outcome.result;
}

Result<backup::RecoverLibraryResult> recover_library_blocking(app::AppHandle& app) {
  return backup::recover_library(app.state);
}

Status optimize_database(state::AppState& state) {
  return state.library.with_unlocked_connection(
      [](db::LibraryDatabase& library) { return db::optimize_library(library); });
}

Result<records::ScanStarted> rebuild_index_blocking(app::AppHandle& app) {
  if (KV_TRY(app.state.is_scan_active())) return validation_error(messages::kScanBlocksRebuild);
  KV_CHECK(optimize_database(app.state));
  // Drawn once the optimisation has succeeded, so an id in hand means the work is finished, not
  // that it has begun.
  const std::string uuid = KV_TRY(platform::random_uuid_v4());
  return records::ScanStarted{"maintenance-" + uuid};
}

Status open_data_directory_blocking(app::AppHandle& app) {
  const std::string database = KV_TRY(backup::database_path(app.state));
  const std::string folder = native_path_rules().parent(database);
  // An empty parent is refused here, so the launcher is never asked to open an empty path.
  if (folder.empty()) return new_app_error(ErrorCode::PathNotAllowed, messages::kDataFolderMissing, true);
  if (!app.launcher.open_path(folder)) return io_error();
  return {};
}

Status open_repository_blocking(app::AppHandle& app, std::string_view repository_url) {
  if (!app.launcher.open_uri(std::string(repository_url))) return io_error();
  return {};
}

}  // namespace korvane::commands
