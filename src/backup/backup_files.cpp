#include "backup/backup_files.h"

#include <vector>

#include "backup/foreign_backup.h"
#include "backup/leftovers.h"
#include "core/clock.h"
#include "db/database_files.h"
#include "db/migrations.h"
#include "core/paths.h"
#include "platform/durable_files.h"
#include "platform/file_bytes.h"
#include "platform/fs_modes.h"
#include "platform/random.h"
#include "core/utf8.h"

namespace korvane::backup {

namespace {

AppError destination_error(std::string_view message) { return validation_error(message); }

// The path with its folder resolved (links and ".." followed), the last
// component kept as written; nullopt when the folder cannot be resolved.
std::optional<std::string> with_resolved_folder(const std::string& path) {
  const PathRules& rules = native_path_rules();
  const std::string parent = rules.parent(path);
  const std::string name = rules.file_name(path);
  if (parent.empty() || name.empty()) return std::nullopt;
  auto folder = platform::resolved_path(parent);
  if (!folder) return std::nullopt;
  return rules.join(*folder, name);
}

// The identifier and the schema version of a backup; answers the version.
Result<std::int64_t> check_identity(db::LibraryDatabase& backup) {
  auto application_id = db::query_backup_application_id(backup);
  if (!application_id || *application_id != db::kApplicationId) return backup_invalid_error();
  auto version = db::query_backup_user_version(backup);
  if (!version) return backup_invalid_error();
  if (*version < 1 || *version > db::kSchemaVersion) {
    return new_app_error(ErrorCode::BackupVersionMismatch, messages::kBackupVersionMismatch, true)
        .with_detail_number("backupVersion", *version)
        .with_detail_number("supportedVersion", db::kSchemaVersion);
  }
  return *version;
}

// Opens a file that holds nothing but the program's own schema (ours, or a
// staged copy once stripped) and checks it as a backup, fully.
Result<db::LibraryDatabase> open_and_validate(const std::string& path, db::FileAccess access) {
  auto opened = db::open_foreign_file(path, access);
  if (!opened) return backup_invalid_error();
  db::LibraryDatabase backup = std::move(*opened);
  KV_CHECK(check_identity(backup));
  if (auto integrity = db::check_integrity(backup); !integrity) return into_backup_invalid(integrity.error());
  return backup;
}

// Opens a chosen file: its full check would evaluate its expressions, so it
// is inspected without running any of them.
Result<db::LibraryDatabase> open_and_inspect(const std::string& path, db::FileAccess access) {
  auto opened = db::open_foreign_file(path, access);
  if (!opened) return backup_invalid_error();
  db::LibraryDatabase backup = std::move(*opened);
  const std::int64_t version = KV_TRY(check_identity(backup));
  KV_CHECK(inspect_chosen_backup(backup, version));
  return backup;
}

std::vector<std::string> with_resolved_forms(std::vector<std::string> paths) {
  const std::size_t written = paths.size();
  for (std::size_t i = 0; i < written; ++i) {
    if (auto resolved = with_resolved_folder(paths[i])) paths.push_back(std::move(*resolved));
  }
  return paths;
}

}  // namespace

AppError backup_invalid_error() {
  return new_app_error(ErrorCode::BackupInvalid, messages::kBackupInvalid, true);
}

AppError into_backup_invalid(const AppError&) { return backup_invalid_error(); }

Result<std::string> temp_sibling_path(std::string_view target, std::string_view purpose) {
  const PathRules& rules = native_path_rules();
  const std::string uuid = KV_TRY(platform::random_uuid_v4());
  std::string name = ".";
  name += to_valid_utf8(rules.file_name(target));
  name += '.';
  name += purpose;
  name += '-';
  name += uuid;
  name += ".tmp";
  return rules.join(rules.parent(target), name);
}

bool is_same_path(std::string_view a, std::string_view b) {
  const PathRules& rules = native_path_rules();
  return rules.compare_key(a) == rules.compare_key(b);
}

bool reaches_live_database(const std::string& path, const std::string& database_path) {
  const std::vector<std::string> live =
      with_resolved_forms({database_path, database_path + "-wal", database_path + "-shm"});
  const std::vector<std::string> candidate = with_resolved_forms({path});
  for (const std::string& form : candidate) {
    for (const std::string& name : live) {
      if (is_same_path(form, name)) return true;
    }
  }
  std::vector<platform::FileKey> live_files;
  for (const std::string& name : live) {
    if (auto key = platform::file_key(name, true)) live_files.push_back(*key);
  }
  for (const std::string& form : candidate) {
    for (bool follow : {true, false}) {
      auto key = platform::file_key(form, follow);
      if (!key) continue;
      for (const platform::FileKey& file : live_files) {
        if (*key == file) return true;
      }
    }
  }
  return false;
}

Status flush_file_to_disk(const std::string& path) {
  if (!platform::flush_file(path)) return io_error();
  return {};
}

Status write_snapshot(db::LibraryDatabase& source, const std::string& target, db::CopyCheck check) {
  // A copy of the library is as private as the library; SQLite reports a
  // file it cannot create itself, below.
  (void)platform::create_private_file(target);
  KV_CHECK(db::write_database_copy(source, target, kBackupPace, check));
  return flush_file_to_disk(target);
}

Result<db::LibraryDatabase> open_and_validate_backup(const std::string& path) {
  return open_and_validate(path, db::FileAccess::ReadOnly);
}

Result<db::LibraryDatabase> open_and_validate_chosen_backup(const std::string& path) {
  // A journal beside the file holds changes the file alone lacks (or must
  // not show), which only SQLite's own reading takes into account.
  if (platform::file_key(path + "-wal", false) || platform::file_key(path + "-journal", false))
    return open_and_inspect(path, db::FileAccess::ReadOnly);
  return open_and_inspect(path, db::FileAccess::ReadOnlyImmutable);
}

Status verify_backup_file(const std::string& path) {
  db::LibraryDatabase backup = KV_TRY(open_and_validate_backup(path));
  // A file that opened and passed every check is valid whether or not the
  // read-only connection closes cleanly.
  (void)db::close_database(backup);
  return {};
}

Status verify_written_backup(const std::string& path) {
  auto opened = db::open_database_file(path, db::FileAccess::ReadOnly);
  if (!opened) return backup_invalid_error();
  db::LibraryDatabase backup = std::move(*opened);
  KV_CHECK(check_identity(backup));
  (void)db::close_database(backup);
  return {};
}

Status replace_with_rollback(const std::string& temp, const std::string& target) {
  const std::string previous = KV_TRY(temp_sibling_path(target, "previous"));
  if (!platform::remove_file_if_present(previous)) return io_error();
  const bool moved_aside = platform::file_key(target, false).has_value();
  if (moved_aside && !platform::rename_file(target, previous)) return io_error();
  if (!platform::rename_file(temp, target)) {
    if (moved_aside) (void)platform::rename_file(previous, target);
    return io_error();
  }
  if (moved_aside && !platform::remove_file_if_present(previous)) return io_error();
  if (!platform::flush_parent_folder(target)) return io_error();
  return {};
}

Status move_into_place(const std::string& work, const std::string& target) {
  const PathRules& rules = native_path_rules();
  const auto here = platform::file_key(work, false);
  const auto there = platform::file_key(rules.parent(target), true);
  // One volume: the copy itself is renamed into place. A rename refused
  // anyway (one file system mounted twice) falls back on a copy too; one
  // made but not settled stands as the error.
  if (here && there && here->device == there->device) {
    if (replace_with_rollback(work, target)) return {};
    if (!platform::file_key(work, false)) return io_error();
  }
  const std::string beside = KV_TRY(temp_sibling_path(target, "backup"));
  TempFileCleanup cleanup(beside);
  if (!platform::copy_file_flushed(work, beside)) return io_error();
  KV_CHECK(replace_with_rollback(beside, target));
  cleanup.release();
  return {};
}

Result<std::string> ensure_backups_folder(std::string_view database_path) {
  const PathRules& rules = native_path_rules();
  const std::string parent = rules.parent(database_path);
  if (parent.empty()) return io_error();
  std::string folder = rules.join(parent, kBackupsFolder);
  KV_CHECK(platform::create_private_dir(folder));
  return folder;
}

namespace {
std::mutex backups_turn;
}  // namespace

std::unique_lock<std::mutex> hold_backups() { return std::unique_lock<std::mutex>(backups_turn); }

std::unique_lock<std::mutex> hold_backups_if_idle() {
  return std::unique_lock<std::mutex>(backups_turn, std::try_to_lock);
}

Result<BackupWriteResult> create_backup_file(db::LibraryDatabase& source, const std::string& database_path,
                                             const std::optional<std::string>& destination, db::CopyCheck check) {
  const std::int64_t created_at = KV_TRY(now_unix_seconds());
  const PathRules& rules = native_path_rules();
  std::string target;
  if (destination) {
    const std::string& path = *destination;
    if (path.empty() || path.find('\0') != std::string::npos)
      return destination_error(messages::kDestinationInvalid);
    if (!rules.is_absolute(path)) return destination_error(messages::kDestinationNotAbsolute);
    if (reaches_live_database(path, database_path))
      return new_app_error(ErrorCode::PathNotAllowed, messages::kDestinationIsLive, true);
    const std::string parent = rules.parent(path);
    if (parent.empty()) return destination_error(messages::kDestinationNoParent);
    // Names a folder, which the final rename could never create: refused
    // before a copy of the library is written beside it.
    if (rules.is_separator(path.back())) return destination_error(messages::kDestinationInvalid);
    auto folder = platform::stat_path(parent);
    if (!folder || !folder->is_directory) return destination_error(messages::kDestinationFolderMissing);
    // Only a regular file may be replaced: the swap would otherwise move the
    // user's folder (or a device node) aside under a temporary name and put
    // the backup in its place.
    if (auto existing = platform::stat_path(path); existing && !existing->is_regular)
      return destination_error(messages::kDestinationInvalid);
    target = path;
  } else {
    const std::string folder = KV_TRY(ensure_backups_folder(database_path));
    target = rules.join(folder, "Korvane-" + std::to_string(created_at) + std::string(kBackupExtension));
  }

  // What killed runs left there would otherwise stay for good.
  remove_stale_temporaries(target);
  // The working copy, with the journal SQLite makes beside it, is written in
  // the data folder, which only we can enter: in a shared destination
  // another user could plant names there and make every backup fail. A
  // killed run's copy is cleared at the next start.
  const std::string data_folder = rules.parent(database_path);
  if (data_folder.empty()) return io_error();
  const std::string work = KV_TRY(temp_sibling_path(rules.join(data_folder, rules.file_name(target)), "backup"));
  if (!platform::remove_file_if_present(work)) return io_error();
  // A failed attempt takes its copy with it; once moved into place there is
  // nothing left under the temporary name.
  TempFileCleanup cleanup(work);
  KV_CHECK(write_snapshot(source, work, check));
  KV_CHECK(verify_written_backup(work));
  KV_CHECK(move_into_place(work, target));
  auto written = platform::stat_path(target);
  if (!written) return io_error();
  return BackupWriteResult{target, written->size, created_at};
}

Result<BackupWriteResult> create_backup_of_library(const std::string& database_path,
                                                   const std::optional<std::string>& destination,
                                                   db::CopyCheck check, const std::unique_lock<std::mutex>&) {
  auto opened = db::open_database_file(database_path, db::FileAccess::ReadOnly);
  if (!opened) return db::map_sqlite_error(opened.error());
  db::LibraryDatabase source = std::move(*opened);
  auto written = create_backup_file(source, database_path, destination, check);
  (void)db::close_database(source);
  return written;
}

Result<BackupInfo> create_backup(state::AppState& state, const std::optional<std::string>& destination) {
  // The guard's refusals, then the copy without the lock.
  const std::string database_path = KV_TRY(
      state.library.with_unlocked_connection([](db::LibraryDatabase& library) -> Result<std::string> {
        return library.path;
      }));
  {
    const auto turn = hold_backups();
    BackupWriteResult written =
        KV_TRY(create_backup_of_library(database_path, destination, db::CopyCheck::Full, turn));
    BackupInfo info;
    info.path = to_valid_utf8(written.path);
    info.file_name = to_valid_utf8(native_path_rules().file_name(written.path));
    if (info.file_name.empty()) info.file_name = std::string(kDefaultFileName);
    info.created_at = written.created_at;
    info.size_bytes = written.size_bytes;
    info.schema_version = static_cast<std::uint32_t>(db::kSchemaVersion);
    return info;
  }
}

}  // namespace korvane::backup
