// Reconciliation of changes made on disk outside the program: a path that can
// still be read is indexed again through the batch writer, a path that cannot
// changes the status of the item recorded there. Nothing here deletes an item
// or marks available; and no item is marked missing without its own path, or
// a folder above it, having been looked at on disk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/item_records.h"
#include "db/library_database.h"
#include "platform/file_system.h"
#include "platform/mounts.h"
#include "platform/system_error.h"
#include "core/result.h"
#include "app/state.h"
#include "db/scan_batch.h"
#include "watcher/entry.h"
#include "watcher/recent_moves.h"
#include "watcher/watch_roots.h"

namespace korvane::watcher {

inline constexpr std::string_view kReconcileWaitsForScanMessage = "La réconciliation attend la fin du scan actif.";

// Where reconciliation looks at the disk; tests put a failing file system or
// another volume layout in place.
struct DiskView {
  platform::FileSystem& fs = platform::default_file_system();
  const platform::MountTable& mounts = platform::system_mount_table();
};

// How many changes the watcher had been told of so far: read before a path is
// looked at on disk, it says which reported changes that look has seen.
using ReportedChanges = std::function<std::uint64_t()>;

// A path whose state, read on disk after the first `reported_before` changes
// were reported, is now the library's.
struct ReadPath {
  std::string path;
  std::uint64_t reported_before = 0;
};

// Renames the notifier reported, (old path, new path) in the order reported.
using SeenRenames = std::vector<std::pair<std::string, std::string>>;

struct ReconcileBatch {
  SeenRenames renames;  // carried to the new names before the entries are written
  std::vector<WalkEntry> entries;                                      // readable paths, in path order
  std::vector<std::pair<std::string, platform::SystemError>> failed;   // unreadable paths, in path order
  std::vector<WatchRoot> roots;                                        // every root, disabled ones included
  std::vector<db::queries::ItemMove> recent;                           // moves of earlier batches to undo
  std::vector<std::int64_t> fresh;     // items earlier batches inserted, a moment ago
  std::vector<std::int64_t> departed;  // items earlier batches found gone, a moment ago
  std::set<std::int64_t> affected_item_ids;
  std::vector<db::queries::ItemMove> moves;                            // the moves this batch made
  std::vector<InsertedItem> inserted;  // the items this batch inserted
  std::vector<std::int64_t> gone;      // the files this batch found gone (now missing)
  std::vector<InsertedItem> other_names;   // other names of files met before, by item
  std::vector<InsertedItem> second_names;  // the other names this batch met
  // With `reported`, the paths read on disk and written, in no order.
  ReportedChanges reported;
  std::uint64_t entries_reported_before = 0;  // when `entries` were read
  std::vector<ReadPath> written;
};

// Reconciles one batch of changed paths (visited in ascending byte order) and
// records the reconciliation time. Refused while a scan runs. Answers the ids
// of the items touched, ascending. With `recent`, the files that earlier
// batches moved away from a path are offered to a new file there, and this
// batch's moves are kept for the next ones. With `reported`, `written`
// receives the paths (the batch's own and those found in new folders) whose
// state read on disk during the call is now the library's, in no order.
struct ReadLog {
  ReportedChanges reported;
  std::vector<ReadPath> written;
};
// `renames` are those reported among the batch's changes: a file's item
// follows each to the new name, whatever became of that name afterwards.
Result<std::vector<std::int64_t>> reconcile_watch_batch(state::AppState& state, const std::set<std::string>& paths,
                                                        DiskView disk = {}, RecentMoves* recent = nullptr,
                                                        ReadLog* log = nullptr, const SeenRenames& renames = {});

// The library part of a batch, under the full library guard: the readable
// entries in one batch write (a moved folder's subtree follows it, and the
// unavailable rows below a folder that is back are indexed again where their
// file is there), then the paths gone from below a folder that moved in the
// batch looked at again at its new place, then what lies in a folder new to
// the library (renamed into view from a name left out), then the status of
// the items at unreadable paths, at paths that no longer hold a file or
// folder (a link in its place), and of everything below the folders among
// them; a file leaving the name its item has is read at its `other_names`.
// Fills `affected_item_ids`, `moves`, `inserted`, `gone`, `second_names` and
// `written`.
Status reconcile_paths(state::AppState& state, ReconcileBatch& batch, DiskView disk = {});

// The enabled root that owns the path, by `db::queries::RootOwnership`; a
// path that does not normalise has none.
const WatchRoot* find_root_for_path(std::span<const WatchRoot> roots, std::string_view path);

// Whether the volume holding the path is there. A removable volume (mounted
// below /media, /run/media or /mnt) is there while its mount point is
// mounted; every other path lives on the system volume, always there. A path
// that does not normalise answers false.
bool volume_root_exists(std::string_view path, const platform::MountTable& mounts = platform::system_mount_table());

// The mount table read once for many paths.
class VolumeCheck {
 public:
  explicit VolumeCheck(const platform::MountTable& mounts);
  bool exists(std::string_view path) const;

 private:
  std::vector<std::string> removable_prefixes_;  // keys of /media, /run/media, /mnt
  std::vector<std::string> mounted_;             // keys of the mount points strictly below them
};

// What a root's reconciliation reaches beyond the rows that name the root.
struct RootReach {
  // The root's normalised key: rows without a root at or below it are
  // adopted first and reconciled as the root's own. Empty: none adopted.
  std::string key;
  // The roots that may own those rows (the enabled ones, this one counted
  // as enabled): a row is adopted only where the ownership rule names it.
  std::vector<WatchRoot> roots;
  // Keys the walk could not look into (an unreadable folder, an entry it
  // could not read): items at or below them are left as they are.
  std::vector<std::string> unreached;
};

// Brings the status of a root's items in line with a scan of that root, in
// one BEGIN IMMEDIATE transaction (after the adoption `reach` names);
// answers the ids whose status changed, ascending. With `status` (a root
// unreadable from its top) every item of the root takes it. Without, each
// item of the root not in `seen` is looked at on disk: still there, it keeps
// its status (the walk may have skipped it, or the batch that would have
// listed it failed); gone, it becomes missing, or volume offline when its
// volume is absent; unreadable, permission denied.
Result<std::vector<std::int64_t>> reconcile_root_items(db::LibraryDatabase& library, std::int64_t watch_root_id,
                                                       std::span<const std::int64_t> seen,
                                                       std::optional<db::queries::ItemStatus> status,
                                                       DiskView disk = {}, const RootReach& reach = {});

}  // namespace korvane::watcher
