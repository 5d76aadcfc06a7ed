#include "backup/restore.h"

#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include "auth/password_hash.h"
#include "backup/backup_files.h"
#include "backup/foreign_backup.h"
#include "db/database_files.h"
#include "db/library_file.h"
#include "db/library_schema.h"
#include "db/maintenance.h"
#include "backup/leftovers.h"
#include "core/clock.h"
#include "db/migrations.h"
#include "db/work_progress.h"
#include "db/settings_queries.h"
#include "core/paths.h"
#include "platform/durable_files.h"
#include "platform/fs_modes.h"
#include "platform/file_bytes.h"
#include "core/utf8.h"

namespace korvane::backup {

namespace {

constexpr int kSafetyNameAttempts = 1000;

Status at(const FaultPoint& fault, RestoreStep step) { return fault ? fault(step) : Status{}; }

AppError scan_blocks_restore() { return validation_error(messages::kScanBlocksRestore); }

// The stored password must be one that an unlock can compute, or the
// restored library could never be opened again.
Status check_password_hash(db::LibraryDatabase& copy) {
  const db::queries::StoredPassword stored = KV_TRY(db::queries::read_stored_password(copy));
  if (!stored.row_found) return backup_invalid_error();
  if (stored.hash && !auth::is_verifiable_hash(*stored.hash)) return foreign_schema_error();
  return {};
}

// Opens the staged copy, brings it to the current schema, keeps only what is
// the program's own (its rows, in its tables), keeps the roots this machine
// cannot watch offline, rebuilds every derived structure from the rows,
// checks it, then leaves it in journal mode DELETE.
// Whatever else fails, the copy is not a valid backup of ours.
Status upgrade_staged_copy(const std::string& staging, std::string_view database_path) {
  auto opened = db::open_foreign_file(staging, db::FileAccess::ReadWrite);
  if (!opened) return backup_invalid_error();
  db::LibraryDatabase copy = std::move(*opened);
  auto steps = [&]() -> Status {
    const bool had_statistics = KV_TRY(db::has_planner_statistics(copy));
    // A private file that any failure discards, flushed once complete: it
    // is written as a bulk load is, without the live library's journal.
    KV_CHECK(db::configure_bulk_connection(copy));
    // The shares of the steps, as long as they took at 200,000 items.
    std::optional<db::WorkPart> part(std::in_place, 0, 250);
    // Before anything writes to it: nothing the file defines may run while
    // it is upgraded and checked.
    if (!KV_TRY(strip_staged_copy(copy))) return foreign_schema_error();
    db::report_work(1, 4);
    KV_CHECK(db::enforce_foreign_keys(copy));
    KV_CHECK(db::run_migrations(copy));
    if (KV_TRY(db::accept_library_schema(copy, db::SchemaOrigin::Backup)) != db::SchemaVerdict::Accepted)
      return foreign_schema_error();
    if (!KV_TRY(db::remove_unreadable_rows(copy))) return foreign_schema_error();
    db::report_work(2, 4);
    KV_CHECK(check_password_hash(copy));
    KV_CHECK(keep_unusable_roots_offline(copy, database_path));
    {
      // Nothing past here is undone: a failure throws the copy away.
      const db::UnjournaledWrites bulk = KV_TRY(db::UnjournaledWrites::begin(copy));
      part.emplace(250, 560);
      KV_CHECK(db::rebuild_derived_structures(copy));
      // The planner's statistics of a library that had them, computed from
      // its own rows instead of taken from the file.
      part.emplace(560, 600);
      if (had_statistics) KV_CHECK(db::compute_planner_statistics(copy));
    }
    // The one full check of a restore: the pages that become the library.
    part.emplace(db::WorkPhase::Checking, 600, 1000);
    KV_CHECK(db::check_integrity(copy));
    // What the sweep freed (foreign tables, derived structures) does not
    // stay in the library and in every later backup.
    KV_CHECK(db::compact_when_sparse(copy));
    KV_CHECK(db::use_rollback_journal(copy));
    return {};
  };
  if (auto done = steps(); !done) {
    if (done.error().code == ErrorCode::BackupInvalid) return std::move(done).error();
    return backup_invalid_error();
  }
  if (!db::close_database(copy)) return backup_invalid_error();
  return {};
}

// A chosen file with a journal beside it is read from a private copy of the
// pair: SQLite creates its shared-memory file beside the file it reads, and
// the user's folder must not gain one. The copy is a restore temporary of the
// data folder, which a killed run leaves to the next start's clean-up.
Status copy_with_journal(const std::string& chosen, const std::string& copy) {
  std::error_code error;
  for (const char* suffix : {"", "-wal", "-journal"}) {
    const std::string from = chosen + suffix;
    if (!platform::file_key(from, true)) continue;
    KV_CHECK(platform::create_private_file(copy + suffix));
    std::filesystem::copy_file(from, copy + suffix, std::filesystem::copy_options::overwrite_existing, error);
    if (error) return io_error();
  }
  return {};
}

bool has_journal(const std::string& path) {
  return platform::file_key(path + "-wal", false) || platform::file_key(path + "-journal", false);
}

// A restore replaces the library the scan works on: it asks the scan to stop
// (its running statement included) and waits a little for it to end.
constexpr auto kScanStopWait = std::chrono::seconds(5);

Result<bool> scan_still_running(state::AppState& state) {
  if (!KV_TRY(state.is_scan_active())) return false;
  KV_CHECK(state.cancel_all_scans());
  const auto deadline = std::chrono::steady_clock::now() + kScanStopWait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!KV_TRY(state.is_scan_active())) return false;
  }
  return true;
}

std::string safety_name(std::int64_t seconds, int attempt) {
  std::string name(kSafetyCopyPrefix);
  name += std::to_string(seconds);
  if (attempt > 1) name += "-" + std::to_string(attempt);
  name += kBackupExtension;
  return name;
}

// The swap proper, with the library lock held by the caller and the live
// connection, if any, already closed. The previous library is either a
// trusted one (a safety copy of it was written), given its rollback name for
// the length of the swap, or one that was refused or could not be copied,
// kept for good under a name that says so with its journal.
class Swap {
 public:
  Swap(state::AppState& state, db::LibraryState& library, std::string database_path, const FaultPoint& fault,
       const PreviousLibrary& previous)
      : state_(state),
        library_(library),
        database_(std::move(database_path)),
        rollback_(rollback_path_for(database_)),
        fault_(fault),
        previous_(previous) {}

  const std::optional<std::string>& aside() const { return aside_; }

  Status run(const std::string& staging) {
    // The restore's own fault points, at the install's moments.
    const db::InstallHook hook = [this](db::InstallStep step) -> Status {
      switch (step) {
        case db::InstallStep::ClearRollback: return at(fault_, RestoreStep::ClearRollback);
        case db::InstallStep::ClearCompanions: return at(fault_, RestoreStep::ClearCompanions);
        case db::InstallStep::SecondName: return at(fault_, RestoreStep::LinkRollback);
        case db::InstallStep::MoveIn: return at(fault_, RestoreStep::MoveStagedIn);
      }
      return {};
    };
    // A trusted previous library (a safety copy of it was written) holds the
    // rollback name for the length of the swap; one refused or that could
    // not be copied is kept for good under a name that says so.
    db::PreviousName previous;
    if (previous_.keep_aside) {
      // The rollback name of an earlier run is no library any more.
      if (!at(fault_, RestoreStep::ClearRollback) || !platform::remove_file_if_present(rollback_))
        return recover(io_error());
      previous.aside_reason = previous_.aside_reason;
    } else {
      previous.rollback = rollback_;
    }
    auto installed = db::LibraryInstall::run(database_, staging, previous, platform::default_file_ops(), hook);
    if (!installed) return recover(std::move(installed).error());
    install_.emplace(std::move(*installed));
    if (previous_.keep_aside) aside_ = install_->previous_name();

    if (auto fault = at(fault_, RestoreStep::OpenRestored); !fault) return recover(std::move(fault).error());
    // The staged file passed the full check and was flushed before it came
    // here; nothing has written to it since.
    auto opened = db::open_database(database_, /*create=*/false, /*checked=*/true);
    if (!opened) return recover(std::move(opened).error());
    db::OpenedDatabase restored = std::move(*opened);

    Status read = at(fault_, RestoreStep::ReadPasswordFlag);
    Result<bool> password = read ? db::queries::is_password_set(restored.database)
                                 : Result<bool>(std::move(read).error());
    if (!password) {
      // Fully closed before its file is thrown away, so that nothing of it
      // can write into the journal files of the library put back.
      db::discard_database(restored.database);
      return recover(std::move(password).error());
    }

    library_.database = std::move(restored.database);
    library_.status = db::DatabaseStatus{restored.status.schema_version, restored.status.integrity, true};
    state_.library.set_unlocked(!*password);

    // The restored library is in service: a rollback name left here is
    // removed with the data folder's other leftovers (clear_leftovers, or
    // the next restore's first step), not answered as a failed restore.
    if (at(fault_, RestoreStep::RemoveRollback)) {
      install_->keep();
    }
    return {};
  }

 private:
  // Puts the previous library back under its name and reopens it (a refused
  // one stays refused); the error that started the recovery is the answer.
  AppError recover(AppError error) {
    if (install_) install_->undo();
    aside_.reset();
    if (previous_.was_open) {
      // Never created afresh: an empty library here would hide the previous
      // one, which may still wait under its rollback name.
      auto reopened = db::open_database(database_, /*create=*/false);
      if (reopened) {
        library_.database = std::move(reopened->database);
        library_.status = reopened->status;
      }
    }
    return error;
  }

  state::AppState& state_;
  db::LibraryState& library_;
  std::string database_;
  std::string rollback_;
  const FaultPoint& fault_;
  const PreviousLibrary& previous_;
  std::optional<std::string> aside_;
  std::optional<db::LibraryInstall> install_;
};

}  // namespace

std::int64_t staging_work_budget(std::int64_t file_bytes, const RestoreLimits& limits) {
  if (limits.work_per_page <= 0) return 0;
  const std::int64_t pages = std::max<std::int64_t>(file_bytes, 0) / kBudgetPageBytes + 1;
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  if (pages > (kMost - limits.base_work) / limits.work_per_page) return kMost;
  return limits.base_work + pages * limits.work_per_page;
}

// The staging of a file from anywhere ends, whatever it holds: its work is
// bounded by the size the file has (a genuine backup of any size gets what
// its size needs, however slow the machine); the swap that follows is the
// program's own work on its own library.
Result<std::string> stage_within_budget(const std::string& backup_path, const std::string& database_path,
                                        const FaultPoint& fault, const RestoreLimits& limits) {
  const auto info = platform::stat_path(backup_path);
  const std::int64_t bytes = info ? static_cast<std::int64_t>(info->size) : 0;
  const db::WorkBudgetScope budget(staging_work_budget(bytes, limits));
  auto staged = stage_restore(backup_path, database_path, fault);
  if (!staged && budget.spent()) return new_app_error(ErrorCode::BackupInvalid, messages::kRestoreTooLong, true);
  return staged;
}

std::string rollback_path_for(std::string_view database_path) {
  const PathRules& rules = native_path_rules();
  std::string name = rules.file_name(database_path);
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  name += '.';
  name += kRollbackExtension;
  return rules.join(rules.parent(database_path), name);
}

Result<std::string> database_path(state::AppState& state) { return state.library.file_path(); }

Result<std::string> stage_restore(const std::string& backup_path, const std::string& database_path,
                                  const FaultPoint& fault) {
  if (backup_path.empty() || backup_path.find('\0') != std::string::npos ||
      !native_path_rules().is_absolute(backup_path))
    return backup_invalid_error();
  // SQLite opens no database at a path this long, whatever file lies at its end.
  if (backup_path.size() > db::longest_database_path())
    return new_app_error(ErrorCode::BackupInvalid, messages::kBackupPathTooLong, true);
  auto info = platform::stat_path(backup_path);
  if (!info || !info->is_regular) return backup_invalid_error();
  if (reaches_live_database(backup_path, database_path)) return backup_invalid_error();
  const RestoreInProgress running;
  std::optional<db::WorkPart> part(std::in_place, db::WorkPhase::Preparing, 0, 55);
  std::string source_path = backup_path;
  std::optional<TempFileCleanup> source_copy;
  if (has_journal(backup_path)) {
    source_path = KV_TRY(temp_sibling_path(database_path, "restore"));
    source_copy.emplace(source_path);
    KV_CHECK(copy_with_journal(backup_path, source_path));
  }
  db::LibraryDatabase source = KV_TRY(open_and_validate_chosen_backup(source_path));

  const std::string staging = KV_TRY(temp_sibling_path(database_path, "restore"));
  if (!platform::remove_file_if_present(staging)) return io_error();
  TempFileCleanup cleanup(staging);
  part.emplace(db::WorkPhase::Copying, 55, 115);
  KV_CHECK(at(fault, RestoreStep::StageCopy));
  KV_CHECK(copy_as_stored(source, staging));
  (void)db::close_database(source);
  part.emplace(db::WorkPhase::Preparing, 115, 980);
  KV_CHECK(at(fault, RestoreStep::StageUpgrade));
  KV_CHECK(upgrade_staged_copy(staging, database_path));
  // Copied and upgraded without a flush; the file is renamed over the
  // library, so it must be on the disk first.
  KV_CHECK(flush_file_to_disk(staging));
  part.emplace(db::WorkPhase::Checking, 980, 1000);
  KV_CHECK(at(fault, RestoreStep::StageVerify));
  KV_CHECK(verify_written_backup(staging));
  cleanup.release();
  return staging;
}

Result<std::string> create_safety_backup(state::AppState& state, const std::string& folder,
                                         std::int64_t seconds) {
  const std::string live = KV_TRY(state.library.with_unlocked_connection(
      [](db::LibraryDatabase& library) -> Result<std::string> { return library.path; }));
  // Chosen in the backups' turn, which every writer of safety copies holds.
  const auto turn = hold_backups();
  for (int attempt = 1; attempt <= kSafetyNameAttempts; ++attempt) {
    std::string path = native_path_rules().join(folder, safety_name(seconds, attempt));
    if (platform::file_key(path, false)) continue;
    // A plain copy: the library passed its open's check, and the copy is
    // read from it page by page as it stands.
    auto written = create_backup_of_library(live, path, db::CopyCheck::None, turn);
    if (!written) return std::move(written).error();
    return path;
  }
  return io_error();
}

Result<std::optional<std::string>> install_restored_database(state::AppState& state, const std::string& staging_path,
                                                             const FaultPoint& fault, PreviousLibrary previous) {
  {
    auto registry = KV_TRY(state.scans.lock());
    if (!registry->running.empty()) return scan_blocks_restore();
  }
  auto guard = KV_TRY(state.library.lock_slot());
  db::LibraryState& library = *guard;
  std::string path;
  if (library.database) {
    KV_CHECK(at(fault, RestoreStep::CloseLive));
    db::LibraryDatabase live = std::move(*library.database);
    library.database.reset();
    if (!db::close_database(live)) {
      // Still open, its journal possibly holding committed pages: the live
      // library stays exactly as it was.
      library.database = std::move(live);
      return io_error();
    }
    path = std::move(live.path);
  } else if (previous.keep_aside && library.file_path) {
    previous.was_open = false;
    path = *library.file_path;
  } else {
    return db::Library::not_initialized_error();
  }
  Swap swap(state, library, path, fault, previous);
  KV_CHECK(swap.run(staging_path));
  return swap.aside();
}

Result<RestoreOutcome> restore_backup(state::AppState& state, const std::string& backup_path,
                                      const WatcherControl& watcher, const FaultPoint& fault,
                                      const RestoreLimits& limits) {
  // Side by side, the last to end would win whatever the user chose last.
  const RestoreTurn turn = KV_TRY(RestoreTurn::take());
  // For the window's progress dialog while it waits for the answer.
  const db::WorkScope work(db::LibraryWork::Restore);
  if (KV_TRY(scan_still_running(state))) return scan_blocks_restore();
  // Its staging file is not a leftover until the swap has moved it.
  const RestoreInProgress running;
  const std::string live_path = KV_TRY(database_path(state));
  // The shares of the steps, as long as they took at 200,000 items (the
  // safety copy of a library as large as the backup).
  std::optional<db::WorkPart> part(std::in_place, 0, 940);
  const std::string staging = KV_TRY(stage_within_budget(backup_path, live_path, fault, limits));
  // Until the swap has moved it, every failure deletes the staging file; once
  // moved, nothing is left under its name.
  TempFileCleanup cleanup(staging);

  const std::string folder = KV_TRY(ensure_backups_folder(live_path));
  const std::int64_t seconds = KV_TRY(now_unix_seconds());
  part.emplace(db::WorkPhase::SafetyCopy, 940, 990);
  KV_CHECK(at(fault, RestoreStep::SafetyCopy));
  // A library that is not open (refused at open, or absent) cannot be
  // copied, and one that fails its copy's checks must not block the way
  // out: either is kept aside whole instead.
  PreviousLibrary previous;
  std::optional<std::string> safety;
  if (!KV_TRY(state.library.is_open())) {
    previous.keep_aside = true;
    previous.aside_reason = db::kAsideRefused;
  } else if (auto copied = create_safety_backup(state, folder, seconds); copied) {
    safety = std::move(*copied);
  } else if (copied.error().code == ErrorCode::DatabaseCorrupt || copied.error().code == ErrorCode::BackupInvalid) {
    previous.keep_aside = true;
    previous.aside_reason = db::kAsideDamaged;
  } else {
    return std::move(copied).error();
  }
  part.emplace(db::WorkPhase::Installing, 990, 1000);
  KV_CHECK(at(fault, RestoreStep::StopWatcher));
  KV_CHECK(watcher.stop());

  auto swapped = install_restored_database(state, staging, fault, previous);
  part.reset();
  if (!swapped) {
    (void)watcher.restart();
    return std::move(swapped).error();
  }
  if (watcher.forget_library) watcher.forget_library();
  if (!safety) safety = std::move(*swapped);

  RestoreOutcome outcome;
  if (safety) outcome.result.safety_backup_path = to_valid_utf8(*safety);
  auto locked = state.library.is_locked();
  if (!locked) {
    outcome.after_install_error = std::move(locked).error();
  } else if (!*locked) {
    // A restored library with a password stays locked and unwatched until
    // it is unlocked.
    Status restarted = at(fault, RestoreStep::RestartWatcher);
    if (restarted) restarted = watcher.restart();
    if (!restarted) outcome.after_install_error = std::move(restarted).error();
  }
  return outcome;
}

}  // namespace korvane::backup
