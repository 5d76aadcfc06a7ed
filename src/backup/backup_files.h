// The backup folder: backups of the library, their leftovers, and restores.
//
// Backup files: online copies of the library database into files of their
// own, checked before they are kept and moved under their final name in one
// rename, so that a final name never holds a partial copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "db/database_files.h"
#include "core/result.h"
#include "app/state.h"
#include "db/library_database.h"

namespace korvane::backup {

// A copy reads from a snapshot of its own, never under the library lock, so
// nothing waits for it between steps: the steps only let a quitting program
// stop it (16 MiB at the library's 4 KiB pages).
inline constexpr int BACKUP_PAGES_PER_STEP = 4096;
// The wait after a busy or locked step.
inline constexpr std::chrono::milliseconds BACKUP_STEP_PAUSE{10};
// Consecutive busy or locked steps before a copy gives up (5 seconds, the
// busy timeout of every connection).
inline constexpr int kBackupBusyStepLimit = 500;
inline constexpr db::CopyPace kBackupPace{BACKUP_PAGES_PER_STEP, BACKUP_STEP_PAUSE, kBackupBusyStepLimit};

inline constexpr std::string_view kBackupExtension = ".korvane-backup";
inline constexpr std::string_view kBackupsFolder = "backups";
inline constexpr std::string_view kDefaultFileName = "Korvane.korvane-backup";

namespace messages {
inline constexpr std::string_view kBackupInvalid = "La sauvegarde sélectionnée n’est pas une base Korvane valide.";
inline constexpr std::string_view kBackupPathTooLong =
    "Le chemin de la sauvegarde sélectionnée est trop long pour être ouvert.";
inline constexpr std::string_view kBackupForeignSchema =
    "Cette sauvegarde contient des éléments qui ne viennent pas de Korvane : elle n’a pas été restaurée.";
inline constexpr std::string_view kBackupVersionMismatch =
    "Cette sauvegarde a été créée par une version incompatible de Korvane.";
inline constexpr std::string_view kDestinationInvalid = "Le chemin de destination de la sauvegarde est invalide.";
inline constexpr std::string_view kDestinationNotAbsolute = "Le chemin de destination doit être absolu.";
inline constexpr std::string_view kDestinationIsLive = "La sauvegarde ne peut pas remplacer la base active.";
inline constexpr std::string_view kDestinationNoParent = "La destination n’a pas de dossier parent.";
inline constexpr std::string_view kDestinationFolderMissing = "Le dossier de destination n’existe pas.";
}  // namespace messages

// What `create_backup` answers.
struct BackupInfo {
  std::string path;
  std::string file_name;
  std::int64_t created_at = 0;
  std::uint64_t size_bytes = 0;
  std::uint32_t schema_version = 5;
  bool operator==(const BackupInfo&) const = default;
};

struct BackupWriteResult {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::int64_t created_at = 0;
};

// backupInvalid, recoverable; whatever was met while checking is dropped.
AppError backup_invalid_error();
AppError into_backup_invalid(const AppError& error);

// "." + the target's name + "." + purpose + "-" + UUID v4 + ".tmp", beside
// the target ("backup", "restore" or "previous").
Result<std::string> temp_sibling_path(std::string_view target, std::string_view purpose);

// The two paths as written name one location (comparison keys only).
bool is_same_path(std::string_view a, std::string_view b);

// Whether a rename onto `path`, or reading it as a backup, would touch the
// live database or its -wal/-shm files: the texts are compared as written
// and with their folders resolved, and the files by device and inode, so
// that a link, a hard link or a ".." alias is caught too.
bool reaches_live_database(const std::string& path, const std::string& database_path);

// fsync of the file, opened for writing without creating or truncating it.
Status flush_file_to_disk(const std::string& path);

// Copies the source database into a new file at `target` (journal mode
// DELETE, identifier KRVN, closed and flushed; with CopyCheck::Full its
// integrity checked before the close). The target is left on disk whatever
// fails.
Status write_snapshot(db::LibraryDatabase& source, const std::string& target,
                      db::CopyCheck check = db::CopyCheck::Full);

// A valid backup, opened read-only; the caller closes it.
Result<db::LibraryDatabase> open_and_validate_backup(const std::string& path);
// The same for a file the user chose, which is only read: without a journal
// file beside it nothing is written there, so it may be a plain copy in WAL
// mode or lie on read-only media. It is inspected (inspect_chosen_backup),
// never fully checked: that would run what its schema defines.
Result<db::LibraryDatabase> open_and_validate_chosen_backup(const std::string& path);
Status verify_backup_file(const std::string& path);
// What a file written and fully checked by this program needs once closed
// and flushed: it opens read-only and carries our identifier and a version
// we read. Its pages were checked on the connection that wrote them.
Status verify_written_backup(const std::string& path);

// Moves `temp` over `target`, keeping the former target under a "previous"
// name until the new file is in place.
Status replace_with_rollback(const std::string& temp, const std::string& target);

// Moves the verified copy `work` to `target` (replace_with_rollback): by a
// rename on one volume, else through a flushed copy under a temporary name
// beside the target. `work` stays where it is when the copy was made.
Status move_into_place(const std::string& work, const std::string& target);

// Writes a verified backup of the source; with no destination, into the
// "backups" folder beside the database under "Korvane-<seconds>.korvane-backup".
// The copy is made and checked in the data folder, then moved into place; a
// failure removes the attempt's temporary copies. `check` None makes a plain
// copy (a restore's safety copy of a library that just passed its open).
Result<BackupWriteResult> create_backup_file(db::LibraryDatabase& source, const std::string& database_path,
                                             const std::optional<std::string>& destination,
                                             db::CopyCheck check = db::CopyCheck::Full);

// While held, no other backup writes its temporary copies: backups run one
// at a time, and the clean-ups of leftovers hold it too.
std::unique_lock<std::mutex> hold_backups();
// The same when no backup runs; otherwise a lock that owns nothing.
std::unique_lock<std::mutex> hold_backups_if_idle();

// The same from the library file at `database_path`, read through a
// read-only connection of its own (one snapshot: the live library's writer
// goes on meanwhile), in the backups' turn the caller holds.
Result<BackupWriteResult> create_backup_of_library(const std::string& database_path,
                                                   const std::optional<std::string>& destination,
                                                   db::CopyCheck check, const std::unique_lock<std::mutex>& turn);

// The full library guard, then a backup of the live database made without
// the library lock, so that the window keeps answering.
Result<BackupInfo> create_backup(state::AppState& state, const std::optional<std::string>& destination);

// The "backups" folder beside the database, created (owner only) when absent.
Result<std::string> ensure_backups_folder(std::string_view database_path);

}  // namespace korvane::backup
