/*
 * Vets a backup of unknown origin and prepares its staging copy, on connections that the caller
 * has opened. The chosen file is inspected and copied page by page; the copy is then stripped of
 * foreign schema and, once upgraded, has its unusable watch roots disabled. A file that cannot be
 * read gets the general invalid-backup error, a readable one with a refused schema the
 * foreign-schema error. One process-wide flag, held through RestoreTurn, admits a single restore
 * or library recovery at a time.
 */
#include "backup/foreign_backup.h"

#include <atomic>

#include "backup/backup_files.h"
#include "db/library_database.h"
#include "db/library_schema.h"
#include "db/watch_roots.h"
#include "platform/file_bytes.h"
#include "platform/fs_modes.h"
#include "watcher/own_folders.h"

namespace korvane::backup {

namespace {

std::atomic<bool> restore_running{false};

// With 1,024 rows, 16 MiB + 1,024 × 16 KiB allows 32 MiB of pages in use, and a free list of up to
// 512 MiB. Dividing the free bytes, rather than multiplying the allowance, keeps that side small.
bool out_of_proportion(const db::FileFootprint& footprint, std::int64_t rows) {
  const std::int64_t allowed = kBackupBaseBytes + rows * kBackupBytesPerRow;
  const std::int64_t used = (footprint.page_count - footprint.free_pages) * footprint.page_size;
  const std::int64_t free = footprint.free_pages * footprint.page_size;
  return used > allowed || free / kFreeListFactor > allowed;
}

}  // namespace

AppError foreign_schema_error() {
  return new_app_error(ErrorCode::BackupInvalid, messages::kBackupForeignSchema, true);
}

Status inspect_chosen_backup(db::LibraryDatabase& backup, std::int64_t version) {
  // Read-only, it checks pages and records and evaluates no expression.
  if (!db::quick_check(backup)) return backup_invalid_error();
  auto verdict = db::judge_backup_schema(backup, version);
  if (!verdict) return backup_invalid_error();
  if (*verdict != db::SchemaVerdict::Accepted) return foreign_schema_error();
  // Rows are counted only in a schema already accepted for this version.
  auto rows = db::count_program_rows(backup, version);
  auto footprint = db::read_file_footprint(backup);
  if (!rows || !footprint) return backup_invalid_error();
  if (out_of_proportion(*footprint, *rows))
    return new_app_error(ErrorCode::BackupInvalid, messages::kBackupOutOfProportion, true);
  return {};
}

Status copy_as_stored(db::LibraryDatabase& backup, const std::string& staging) {
  // As private as the library it becomes.
  (void)platform::create_private_file(staging);
  // Not flushed here: the staging rewrites it, and flushes it once whole
  // before it may take the library's name.
  if (!db::copy_database_pages(backup, staging, kBackupPace)) return backup_invalid_error();
  return {};
}

Result<bool> strip_staged_copy(db::LibraryDatabase& copy) {
  // Read from the copy itself: it is stripped before its migrations run, so it still has the
  // backup's version.
  const std::int64_t version = KV_TRY(db::query_backup_user_version(copy));
  return KV_TRY(db::strip_backup_schema(copy, version)) == db::SchemaVerdict::Accepted;
}

Status keep_unusable_roots_offline(db::LibraryDatabase& copy, std::string_view database_path) {
  const watcher::OwnFolders own = watcher::OwnFolders::around_library(database_path);
  const std::vector<db::queries::WatchRoot> roots = KV_TRY(db::queries::select_watch_roots(copy));
  for (const db::queries::WatchRoot& root : roots) {
    auto folder = platform::stat_path(root.path);
    // A failed stat counts as unusable too, and is tested first because the later tests need its
    // result.
    const bool usable = folder && folder->is_directory && !watcher::refuse_as_root(root.path, own);
    if (!usable) KV_CHECK(db::queries::keep_root_offline(copy, root.id));
  }
  return {};
}

Result<RestoreTurn> RestoreTurn::take() {
  // The exchange returns the previous value, so of two simultaneous callers just one sees false.
  // The refused one creates no RestoreTurn, and so cannot clear the holder's flag.
  if (restore_running.exchange(true)) return validation_error(messages::kRestoreRunning);
  RestoreTurn turn;
  turn.held_ = true;
  return turn;
}

RestoreTurn::~RestoreTurn() {
  // Moving a turn clears the source's `held_`, so only the last owner frees the flag.
  if (held_) restore_running.store(false);
}

}  // namespace korvane::backup
