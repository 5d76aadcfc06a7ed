// The bodies of the backup, restore and maintenance commands, each run on the
// blocking worker pool.
#pragma once

#include <string_view>

#include "backup/backup_files.h"
#include "backup/library_recovery.h"
#include "backup/restore.h"
#include "app/app_handle.h"
#include "records/inputs.h"
#include "records/outputs.h"
#include "core/result.h"

namespace korvane::commands {

namespace messages {
inline constexpr std::string_view kScanBlocksRebuild = "Attends la fin du scan avant de reconstruire l’index.";
inline constexpr std::string_view kDataFolderMissing = "Le dossier de données est introuvable.";
}  // namespace messages

// The background operation under which a failure after a restore took
// effect (its lock test or the watcher restart) is reported.
inline constexpr std::string_view kWatcherAfterRestore = "watcher-after-restore";

Result<backup::BackupInfo> create_backup_blocking(const records::CreateBackupInput& input, app::AppHandle& app);

Result<backup::RestoreBackupResult> restore_backup_blocking(const records::RestoreBackupInput& input,
                                                            app::AppHandle& app);
// The same, failing or stopping at the steps `fault` chooses (tests).
Result<backup::RestoreBackupResult> restore_backup_blocking(const records::RestoreBackupInput& input,
                                                            app::AppHandle& app,
                                                            const backup::FaultPoint& fault);

// Recovers what reads of the library the open refused into a new library
// in its place (backup/library_recovery.h); the front end initialises it next.
Result<backup::RecoverLibraryResult> recover_library_blocking(app::AppHandle& app);

// REINDEX and ANALYZE under the full guard; answers "maintenance-" and a new
// UUID, which names no scan.
Result<records::ScanStarted> rebuild_index_blocking(app::AppHandle& app);
Status optimize_database(state::AppState& state);

// Opens the folder that holds the database in the file manager.
Status open_data_directory_blocking(app::AppHandle& app);

// Opens the project's page (the build's repository address) in the browser;
// needs no database and no unlock.
Status open_repository_blocking(app::AppHandle& app, std::string_view repository_url);

}  // namespace korvane::commands
