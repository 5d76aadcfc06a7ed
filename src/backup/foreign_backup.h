// A backup file from anywhere, as a restore reads it. The file may have been
// written by any SQLite program: its schema can carry CHECK constraints,
// index expressions, triggers and views that would run for hours or take
// gigabytes, and its header a free list of any size. So, in this order:
//
// 1. The chosen file is opened read-only with low limits, checked with
//    `quick_check` (which on a read-only connection evaluates no expression)
//    and judged by the text of its schema and its header alone.
// 2. Its pages are copied as they are into a private staging file: a
//    rebuilding copy (VACUUM INTO) would compute its index expressions.
// 3. The staging copy loses everything that is not the program's own before
//    it is upgraded; only then does it run the full integrity check, and it
//    is vacuumed when free pages (its own, or those of what was dropped)
//    make up much of it.
// 4. Its watch roots bring the classification, not the author's machine:
//    those this machine lacks or may not watch stay disabled, offline.
//
// The whole staging runs within a work budget that its size gives; one
// restore runs at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/database_files.h"

namespace korvane::backup {

namespace messages {
inline constexpr std::string_view kBackupOutOfProportion =
    "Cette sauvegarde est bien plus volumineuse que ce qu’elle contient : elle n’a pas été restaurée.";
inline constexpr std::string_view kRestoreTooLong =
    "La vérification de cette sauvegarde a pris trop de temps : elle n’a pas été restaurée.";
inline constexpr std::string_view kRestoreRunning =
    "Une restauration est déjà en cours : attends qu’elle se termine avant d’en lancer une autre.";
}  // namespace messages

// How much work staging a chosen backup may do, in SQLite's progress checks
// (one every 4,096 virtual-machine instructions) per 4 KiB of the file: a
// genuine library needs about half a check a page (bench/README.md), a
// crafted one that makes every row cost far more is stopped.
inline constexpr std::int64_t kBudgetPageBytes = 4096;
struct RestoreLimits {
  std::int64_t work_per_page = 16;
  std::int64_t base_work = std::int64_t{1} << 20;
};

// A library takes under 1 KiB a row; a backup may take this much before its
// pages are out of all proportion to its rows, and its free list this many
// times that.
inline constexpr std::int64_t kBackupBaseBytes = std::int64_t{16} << 20;
inline constexpr std::int64_t kBackupBytesPerRow = std::int64_t{16} << 10;
inline constexpr std::int64_t kFreeListFactor = 16;

// backupInvalid with the foreign-schema message.
AppError foreign_schema_error();

// Step 1 on a chosen backup of schema `version` (already read), opened with
// the foreign limits: `quick_check`, its schema judged, its pages weighed
// against its rows.
Status inspect_chosen_backup(db::LibraryDatabase& backup, std::int64_t version);

// Step 2: a new copy of the inspected backup's pages at `staging`.
Status copy_as_stored(db::LibraryDatabase& backup, const std::string& staging);

// Step 3's first part, on the opened staging copy: false when it must be
// refused as foreign.
Result<bool> strip_staged_copy(db::LibraryDatabase& copy);

// Step 4, on the opened staging copy once upgraded, before its derived
// structures are built: a root that does not exist here as a folder, or that
// refuse_as_root refuses beside the library at `database_path`, is disabled
// and its items marked offline.
Status keep_unusable_roots_offline(db::LibraryDatabase& copy, std::string_view database_path);

// The process's one restore: taking it while another runs is refused.
class RestoreTurn {
 public:
  static Result<RestoreTurn> take();
  RestoreTurn(RestoreTurn&& other) noexcept : held_(other.held_) { other.held_ = false; }
  RestoreTurn& operator=(RestoreTurn&&) = delete;
  RestoreTurn(const RestoreTurn&) = delete;
  ~RestoreTurn();

 private:
  RestoreTurn() = default;
  bool held_ = false;
};

}  // namespace korvane::backup
