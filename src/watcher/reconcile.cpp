#include "watcher/reconcile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <unordered_set>
#include <utility>

#include "core/clock.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "db/item_sets.h"
#include "db/scan_batch.h"
#include "db/settings_queries.h"
#include "watcher/watch_filters.h"

namespace korvane::watcher {

namespace {

using db::queries::ItemStatus;

constexpr int kFollowRounds = 4;

// Where a path below one of the moved folders lies now (the deepest folder
// that holds it); none when it lies below none.
std::optional<std::string> path_after_moves(const std::string& path, const std::vector<db::queries::ItemMove>& folders) {
  const PathRules& rules = native_path_rules();
  const db::queries::ItemMove* best = nullptr;
  for (const db::queries::ItemMove& folder : folders) {
    if (folder.from_path.empty() || path.size() <= folder.from_path.size()) continue;
    if (!path.starts_with(rules.join(folder.from_path, ""))) continue;
    if (best == nullptr || folder.from_path.size() > best->from_path.size()) best = &folder;
  }
  if (best == nullptr) return std::nullopt;
  return rules.join(best->to_path, "") + path.substr(rules.join(best->from_path, "").size());
}

// The status that an item takes when its own path cannot be read; none when
// the failure says nothing about the item (it stays as it is).
std::optional<ItemStatus> status_after_failure(std::string_view path, platform::SystemErrorKind kind,
                                               const VolumeCheck& volumes) {
  switch (kind) {
    case platform::SystemErrorKind::NotFound:
      return volumes.exists(path) ? ItemStatus::Missing : ItemStatus::VolumeOffline;
    case platform::SystemErrorKind::PermissionDenied: return ItemStatus::PermissionDenied;
    default: return std::nullopt;
  }
}

// Whether an entry read at a path says the file or folder recorded there is
// gone: a device, or a link the scans do not follow.
bool gone_as_entry(EntryKind kind, const IndexingSettings& indexing) {
  if (kind == EntryKind::Special) return true;
  return kind == EntryKind::ReparsePointNotFollowed && !indexing.follow_reparse_points;
}

// The entry `name` of an open folder, at `path`, as a walk reads it: its
// identity beside the metadata when it is indexable; none when unreadable.
std::optional<WalkEntry> read_child(platform::OpenFolder& folder, std::string path, std::string_view name) {
  auto own = folder.child_metadata(name, /*follow=*/false);
  if (!own) return std::nullopt;
  WalkEntry entry = entry_from_metadata(std::move(path), *own, /*follow=*/false);
  if (is_indexable(entry.kind)) entry.prefetched_identity = folder.child_identity(name, *own);
  return entry;
}

// What a folder new to the library holds, as a scan of its root would list
// it: hidden names as the settings say, no name that is not UTF-8, no link,
// device or other file system. Pre-order, children in name order.
// With `reported`, `marks` gets for each entry the changes reported before
// its folder was listed. `listed` gets every folder listed, the top included.
// A file at a path of `read_already` is left out unread: the batch has it.
void walk_new_folder(const std::string& folder, const IndexingSettings& indexing, platform::FileSystem& fs,
                     std::vector<WalkEntry>& out, const ReportedChanges& reported, std::vector<std::uint64_t>& marks,
                     std::set<std::string, std::less<>>& listed,
                     const std::unordered_set<std::string_view>& read_already) {
  const PathRules& rules = native_path_rules();
  std::vector<std::shared_ptr<platform::OpenFolder>> open;
  std::vector<std::string> paths;
  auto top = fs.open_folder(folder, /*follow=*/false);
  if (!top) return;
  open.push_back(std::move(*top));
  paths.push_back(folder);
  while (!open.empty()) {
    std::shared_ptr<platform::OpenFolder> at = std::move(open.back());
    std::string path = std::move(paths.back());
    open.pop_back();
    paths.pop_back();
    const std::uint64_t mark = reported ? reported() : 0;
    listed.insert(path);
    std::vector<std::string> names;
    (void)at->list([&](std::string_view name) {
      if (is_valid_utf8(name) && (indexing.include_hidden_files || name.front() != '.')) names.emplace_back(name);
      return true;
    });
    std::sort(names.begin(), names.end());
    std::vector<std::pair<std::shared_ptr<platform::OpenFolder>, std::string>> below;
    for (const std::string& name : names) {
      std::string child = rules.join(path, name);
      if (read_already.contains(child)) continue;
      std::optional<WalkEntry> entry = read_child(*at, std::move(child), name);
      if (!entry || !is_indexable(entry->kind)) continue;
      if (entry->kind == EntryKind::Folder) {
        if (auto child = at->open_child(name, /*follow=*/false)) below.emplace_back(std::move(*child), entry->path);
      }
      out.push_back(std::move(*entry));
      marks.push_back(mark);
    }
    for (auto it = below.rbegin(); it != below.rend(); ++it) {
      open.push_back(std::move(it->first));
      paths.push_back(std::move(it->second));
    }
  }
}

// Reads a batch's paths through their folder, held open, as a walk reads
// them: one lookup of the folder from the top instead of one per path, and
// the identity read beside the metadata. The last few folders stay open
// (paths in byte order come mostly folder by folder).
class FolderReader {
 public:
  explicit FolderReader(platform::FileSystem& fs) : fs_(fs) {}

  // The entry at `path`; none when it cannot be read that way (a path
  // without a folder, a folder that cannot be opened, an entry that cannot be
  // read), for the caller to look at by path.
  std::optional<WalkEntry> read(const std::string& path) {
    const std::size_t cut = path.rfind(native_path_rules().separator());
    if (cut == std::string::npos || cut + 1 == path.size()) return std::nullopt;
    const std::string_view name = std::string_view(path).substr(cut + 1);
    if (name == "." || name == "..") return std::nullopt;
    platform::OpenFolder* folder = open(cut == 0 ? path.substr(0, 1) : path.substr(0, cut));
    if (folder == nullptr) return std::nullopt;
    return read_child(*folder, path, name);
  }

 private:
  static constexpr std::size_t kHeld = 4;

  platform::OpenFolder* open(std::string path) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->first == path) return it->second.get();
    }
    auto opened = fs_.open_folder(path, /*follow=*/false);
    if (held_.size() == kHeld) held_.erase(held_.begin());
    held_.emplace_back(std::move(path), opened ? std::move(*opened) : nullptr);
    return held_.back().second.get();
  }

  platform::FileSystem& fs_;
  std::vector<std::pair<std::string, std::shared_ptr<platform::OpenFolder>>> held_;  // oldest first
};

// Whether the key lies at or below one of the keys the walk could not reach.
bool unreached(const std::set<std::string, std::less<>>& keys, std::string_view key) {
  if (keys.empty()) return false;
  const PathRules& rules = native_path_rules();
  std::string at(key);
  while (!at.empty()) {
    if (keys.contains(at)) return true;
    std::string up = rules.parent(at);
    if (up == at) break;
    at = std::move(up);
  }
  return false;
}

}  // namespace

VolumeCheck::VolumeCheck(const platform::MountTable& mounts) {
  const PathRules& rules = native_path_rules();
  const std::string top(1, rules.separator());
  for (auto parts : {std::array<std::string_view, 2>{"media", ""}, std::array<std::string_view, 2>{"run", "media"},
                     std::array<std::string_view, 2>{"mnt", ""}}) {
    std::string prefix = rules.join(top, parts[0]);
    if (!parts[1].empty()) prefix = rules.join(prefix, parts[1]);
    removable_prefixes_.push_back(std::move(prefix));
  }
  for (const std::string& point : mounts.mount_points()) {
    auto key = rules.normalize_key(point);
    if (!key) continue;
    for (const std::string& prefix : removable_prefixes_) {
      if (*key != prefix && rules.is_under(*key, prefix)) {
        mounted_.push_back(std::move(*key));
        break;
      }
    }
  }
}

bool VolumeCheck::exists(std::string_view path) const {
  const PathRules& rules = native_path_rules();
  auto key = rules.normalize_key(path);
  if (!key) return false;
  bool removable = false;
  for (const std::string& prefix : removable_prefixes_) {
    if (*key != prefix && rules.is_under(*key, prefix)) removable = true;
  }
  if (!removable) return true;
  for (const std::string& point : mounted_) {
    if (rules.is_under(*key, point)) return true;
  }
  return false;
}

bool volume_root_exists(std::string_view path, const platform::MountTable& mounts) {
  return VolumeCheck(mounts).exists(path);
}

const WatchRoot* find_root_for_path(std::span<const WatchRoot> roots, std::string_view path) {
  auto key = normalize_db_path(path);
  if (!key) return nullptr;
  return db::queries::RootOwnership(roots).owner(*key);
}

namespace {

// One batch reconciled on the library's connection, case by case: the
// batch's own paths are read, with what they bring along (rows a folder back
// in view brings back, a hard link's other name, what an unknown folder
// holds), then written; what the write moved or brought into view is
// followed; the paths not found change status.
class BatchReconciliation {
 public:
  BatchReconciliation(db::LibraryDatabase& db, ReconcileBatch& batch, DiskView disk, IndexingSettings indexing)
      : db_(db), batch_(batch), disk_(disk), indexing_(indexing), roots_(batch.roots), volumes_(disk.mounts) {}

  Status run();

 private:
  // `key`: the entry's normalised path; none for a path that does not
  // normalise, which fails in the candidate's building.
  Status add(WalkEntry entry, const std::string* key, std::uint64_t mark = 0);
  Status read_batch_entries();
  Status read_rows_below_returned_folders();
  Result<std::vector<std::int64_t>> departing_items();
  Status read_other_names(const std::vector<std::int64_t>& departing);
  std::vector<db::queries::SeenRename> seen_renames() const;
  bool walkable(const std::string& folder) const;
  Status walk(const std::string& folder);
  Status walk_unknown_folders();
  std::vector<std::uint8_t> in_new_folder_flags() const;
  // Answers the folders the write moved.
  Result<std::vector<db::queries::ItemMove>> write(const db::queries::BatchContext& context);
  Status follow_moved_folders(std::vector<db::queries::ItemMove> folders, const db::queries::BatchContext& later);
  Status walk_folders_come_into_view(const db::queries::BatchContext& later);
  Status mark_paths_not_found();

  db::LibraryDatabase& db_;
  ReconcileBatch& batch_;
  DiskView disk_;
  const IndexingSettings indexing_;
  const db::queries::RootOwnership roots_;
  const VolumeCheck volumes_;  // the mount table read once for all paths
  std::vector<ScanCandidate> candidates_;
  // Per candidate: the changes reported before it was read.
  std::vector<std::uint64_t> marks_;
  std::set<std::string> keys_;
  // The batch's own files, which a walk of a new folder does not read
  // again; its folders are read, to be walked in turn.
  std::unordered_set<std::string_view> read_files_;
  // The candidates of the batch's own paths, first in `candidates_`.
  std::size_t reported_ = 0;
  // Folders new to the library: what they hold is walked below.
  std::vector<std::string> new_folders_;
  // A new folder inside one walked already was listed by that walk.
  std::set<std::string, std::less<>> listed_;
};

Status BatchReconciliation::add(WalkEntry entry, const std::string* key, std::uint64_t mark) {
  const std::optional<std::int64_t> root_id = key != nullptr ? roots_.owner_id(*key) : std::nullopt;
  candidates_.push_back(KV_TRY(build_scan_candidate(std::move(entry), root_id, disk_.fs)));
  marks_.push_back(mark);
  return {};
}

Status BatchReconciliation::read_batch_entries() {
  for (const WalkEntry& entry : batch_.entries) {
    // A link (not followed) or a device in the place of a file or folder:
    // the row there is gone as for a deletion.
    if (gone_as_entry(entry.kind, indexing_)) {
      batch_.failed.emplace_back(entry.path, platform::SystemError{ENOENT});
      continue;
    }
    auto key = normalize_db_path(entry.path);
    KV_CHECK(add(entry, key ? &*key : nullptr, batch_.entries_reported_before));
    if (key && entry.kind != EntryKind::Folder) read_files_.insert(entry.path);
  }
  for (const ScanCandidate& candidate : candidates_) keys_.insert(candidate.normalized_path);
  reported_ = candidates_.size();
  return {};
}

// A folder that is back (moved in again, restored) brings back what was
// below it: the rows there that its going made unavailable are looked at on
// disk and indexed again when their file is there.
Status BatchReconciliation::read_rows_below_returned_folders() {
  for (std::size_t i = 0; i < reported_; ++i) {
    if (candidates_[i].entry.kind != EntryKind::Folder) continue;
    const std::vector<std::string> below =
        KV_TRY(db::queries::unavailable_paths_below(db_, candidates_[i].normalized_path));
    for (const std::string& path : below) {
      auto metadata = disk_.fs.metadata(path, /*follow=*/false);
      auto key = normalize_db_path(path);
      if (!metadata || !key || !keys_.insert(*key).second) continue;
      KV_CHECK(add(entry_from_metadata(path, *metadata, /*follow=*/false), &*key));
    }
  }
  return {};
}

// The items whose file left its path in this batch, for a new file that is
// the same one arriving elsewhere.
Result<std::vector<std::int64_t>> BatchReconciliation::departing_items() {
  std::vector<std::int64_t> departing;
  for (const auto& [path, error] : batch_.failed) {
    auto key = normalize_db_path(path);
    if (!key || status_after_failure(path, error.kind(), volumes_) != ItemStatus::Missing) continue;
    if (auto id = KV_TRY(db::queries::find_item_id_by_path(db_, *key))) departing.push_back(*id);
  }
  return departing;
}

// A file whose name in the library goes while another name met before still
// holds it (a hard link): that name is read, for the item to follow the file
// there.
Status BatchReconciliation::read_other_names(const std::vector<std::int64_t>& departing) {
  const std::unordered_set<std::int64_t> leaving(departing.begin(), departing.end());
  for (const InsertedItem& name : batch_.other_names) {
    if (!leaving.contains(name.id)) continue;
    auto key = normalize_db_path(name.path);
    if (!key || keys_.contains(*key)) continue;
    auto metadata = disk_.fs.metadata(name.path, /*follow=*/false);
    if (!metadata) continue;
    keys_.insert(*key);
    KV_CHECK(add(entry_from_metadata(name.path, *metadata, /*follow=*/false), &*key));
  }
  return {};
}

std::vector<db::queries::SeenRename> BatchReconciliation::seen_renames() const {
  std::vector<db::queries::SeenRename> renames;
  for (const auto& [from, to] : batch_.renames) {
    auto from_key = normalize_db_path(from);
    auto to_key = normalize_db_path(to);
    if (from_key && to_key) renames.push_back({std::move(*from_key), std::move(*to_key), to});
  }
  return renames;
}

// Whether a walk of the folder is due: below a recursive root, and not
// listed by a walk of the batch already.
bool BatchReconciliation::walkable(const std::string& folder) const {
  if (listed_.contains(folder)) return false;
  const WatchRoot* owner = find_root_for_path(batch_.roots, folder);
  return owner != nullptr && owner->recursive;
}

Status BatchReconciliation::walk(const std::string& folder) {
  std::vector<WalkEntry> found;
  std::vector<std::uint64_t> found_marks;
  walk_new_folder(folder, indexing_, disk_.fs, found, batch_.reported, found_marks, listed_, read_files_);
  for (std::size_t i = 0; i < found.size(); ++i) {
    auto key = normalize_db_path(found[i].path);
    if (!key || !keys_.insert(*key).second) continue;
    KV_CHECK(add(std::move(found[i]), &*key, found_marks[i]));
  }
  return {};
}

// A folder of the batch that no row knows, by path or identity, is walked
// before the first write, which then takes what it holds along with the
// batch's own paths, as one scan of it would: a burst of creations below it
// is read and written once.
Status BatchReconciliation::walk_unknown_folders() {
  for (std::size_t i = 0; i < reported_; ++i) {
    if (candidates_[i].entry.kind != EntryKind::Folder || !walkable(candidates_[i].entry.path)) continue;
    if (KV_TRY(db::queries::item_at_path_or_key(db_, candidates_[i].normalized_path,
                                                candidates_[i].identity.stable_key))) {
      continue;
    }
    const std::string folder = candidates_[i].entry.path;  // `add` may move the candidates
    KV_CHECK(walk(folder));
  }
  return {};
}

// What lies in a folder just walked is new to the library (a row below a
// folder that has none is a rare leftover), so the write looks for no
// unchanged row there. Empty when no folder was walked.
std::vector<std::uint8_t> BatchReconciliation::in_new_folder_flags() const {
  std::vector<std::uint8_t> in_new_folder;
  if (listed_.empty()) return in_new_folder;
  const char separator = native_path_rules().separator();
  in_new_folder.reserve(candidates_.size());
  // The walk lists the candidates folder by folder.
  std::string_view last_folder;
  bool last_listed = false;
  for (const ScanCandidate& candidate : candidates_) {
    const std::string_view path = candidate.entry.path;
    const std::size_t cut = path.rfind(separator);
    const std::string_view folder = cut == std::string_view::npos ? "" : path.substr(0, cut == 0 ? 1 : cut);
    if (folder != last_folder) {
      last_folder = folder;
      last_listed = listed_.contains(folder);
    }
    const bool walked = candidate.entry.kind == EntryKind::Folder && listed_.contains(path);
    in_new_folder.push_back(last_listed || walked ? 1 : 0);
  }
  return in_new_folder;
}

Result<std::vector<db::queries::ItemMove>> BatchReconciliation::write(const db::queries::BatchContext& context) {
  std::vector<db::queries::ItemMove> folders;
  if (candidates_.empty()) return folders;
  db::queries::BatchOutcome outcome = KV_TRY(db::queries::apply_scan_batch(db_, CandidateSpan(candidates_), context));
  for (const auto& one : outcome.outcomes) {
    if (!one.item_id) continue;
    batch_.affected_item_ids.insert(*one.item_id);
    const ScanCandidate& candidate = candidates_[one.candidate_index];
    if (one.kind == db::queries::CandidateOutcomeKind::Inserted) {
      batch_.inserted.push_back({*one.item_id, candidate.entry.path});
    }
    if (one.second_name && candidate.entry.kind == EntryKind::File) {
      batch_.second_names.push_back({*one.item_id, candidate.entry.path});
    }
    const bool new_here = one.kind == db::queries::CandidateOutcomeKind::Inserted ||
                          one.kind == db::queries::CandidateOutcomeKind::Replaced;
    if (new_here && candidate.entry.kind == EntryKind::Folder) new_folders_.push_back(candidate.entry.path);
    if (batch_.reported) {
      batch_.written.push_back({std::move(candidates_[one.candidate_index].entry.path), marks_[one.candidate_index]});
    }
  }
  for (db::queries::ItemMove& move : outcome.moves) {
    if (move.folder) folders.push_back(move);
    batch_.moves.push_back(std::move(move));
  }
  candidates_.clear();
  marks_.clear();
  return folders;
}

// A path the batch names and no longer finds may lie below a folder that
// moved in the same batch (a file moved into a folder renamed right after):
// it is looked at again below the folder's new place, where the file's
// identity takes its item along. A few rounds cover a folder moved that way
// in turn.
Status BatchReconciliation::follow_moved_folders(std::vector<db::queries::ItemMove> folders,
                                                 const db::queries::BatchContext& later) {
  for (int round = 0; round < kFollowRounds && !folders.empty(); ++round) {
    std::vector<std::pair<std::string, platform::SystemError>> failed;
    for (auto& [path, error] : batch_.failed) {
      std::optional<std::string> moved;
      if (error.kind() == platform::SystemErrorKind::NotFound) moved = path_after_moves(path, folders);
      if (moved) {
        auto key = normalize_db_path(*moved);
        auto metadata = disk_.fs.metadata(*moved, /*follow=*/false);
        if (!metadata) {
          failed.emplace_back(*moved, metadata.error());
        } else if (key && keys_.insert(*key).second) {
          KV_CHECK(add(entry_from_metadata(*moved, *metadata, /*follow=*/false), &*key));
        }
      }
      failed.emplace_back(std::move(path), std::move(error));
    }
    batch_.failed = std::move(failed);
    folders = KV_TRY(write(later));
  }
  return {};
}

// A folder that came into view whole (renamed from a hidden name, from a name
// that is not UTF-8, a sync tool's temporary) was never listed by the
// notifier, which knew it all along: its contents are walked as a folder
// moved in from outside is.
Status BatchReconciliation::walk_folders_come_into_view(const db::queries::BatchContext& later) {
  for (std::size_t round = 0; round < kFollowRounds && !new_folders_.empty(); ++round) {
    for (const std::string& folder : std::exchange(new_folders_, {})) {
      if (walkable(folder)) KV_CHECK(walk(folder));
    }
    // Its own folders are walked already.
    (void)KV_TRY(write(later));
    new_folders_.clear();
  }
  return {};
}

Status BatchReconciliation::mark_paths_not_found() {
  std::map<ItemStatus, std::vector<std::string>> keys_by_status;
  for (const auto& [path, error] : batch_.failed) {
    auto key = normalize_db_path(path);
    if (!key) continue;
    auto status = status_after_failure(path, error.kind(), volumes_);
    if (status) keys_by_status[*status].push_back(std::move(*key));
  }
  for (const auto& [status, keys] : keys_by_status) {
    std::set<std::int64_t> changed;
    KV_CHECK(db::queries::set_status_at_keys(db_, status, keys, changed));
    if (status == ItemStatus::Missing) batch_.gone.assign(changed.begin(), changed.end());
    batch_.affected_item_ids.insert(changed.begin(), changed.end());
  }
  return {};
}

Status BatchReconciliation::run() {
  candidates_.reserve(batch_.entries.size());
  KV_CHECK(read_batch_entries());
  KV_CHECK(read_rows_below_returned_folders());
  const std::vector<std::int64_t> departing = KV_TRY(departing_items());
  KV_CHECK(read_other_names(departing));
  const std::vector<db::queries::SeenRename> renames = seen_renames();
  db::queries::BatchContext first;
  first.renames = renames;
  first.recent = batch_.recent;
  first.fresh = batch_.fresh;
  first.departing = departing;
  first.departed = batch_.departed;
  first.still_there = [this](const std::string& path, std::string_view key) {
    return holds_identity(path, key, disk_.fs);
  };
  db::queries::BatchContext later;
  later.still_there = first.still_there;
  KV_CHECK(walk_unknown_folders());
  const std::vector<std::uint8_t> in_new_folder = in_new_folder_flags();
  if (!in_new_folder.empty()) first.in_new_folder = in_new_folder;
  std::vector<db::queries::ItemMove> folders = KV_TRY(write(first));
  KV_CHECK(follow_moved_folders(std::move(folders), later));
  KV_CHECK(walk_folders_come_into_view(later));
  if (batch_.failed.empty()) return {};
  return mark_paths_not_found();
}

}  // namespace

Status reconcile_paths(state::AppState& state, ReconcileBatch& batch, DiskView disk) {
  return state.library.with_unlocked_connection([&](db::LibraryDatabase& db) -> Status {
    const IndexingSettings indexing = KV_TRY(db::queries::get_settings(db)).indexing;
    return BatchReconciliation(db, batch, disk, indexing).run();
  });
}

Result<std::vector<std::int64_t>> reconcile_watch_batch(state::AppState& state, const std::set<std::string>& paths,
                                                        DiskView disk, RecentMoves* recent, ReadLog* log,
                                                        const SeenRenames& renames) {
  if (KV_TRY(state.is_scan_active())) return Unexpected{validation_error(kReconcileWaitsForScanMessage)};
  ReconcileBatch batch;
  batch.renames = renames;
  if (log != nullptr && log->reported) {
    batch.reported = log->reported;
    batch.entries_reported_before = batch.reported();
  }
  batch.roots = KV_TRY(list_watch_roots(state));
  const auto now = std::chrono::steady_clock::now();
  // Looked at besides the batch's own paths.
  std::set<std::string> also;
  if (recent != nullptr) {
    // Where a file that left one of these paths went is looked at too: that
    // file, if still there, becomes an item of its own when its item is
    // taken back.
    std::vector<db::queries::ItemMove> live = recent->live(now);
    std::set<std::string> keys;
    if (!live.empty()) {
      for (const std::string& path : paths) {
        if (auto key = normalize_db_path(path)) keys.insert(std::move(*key));
      }
    }
    for (db::queries::ItemMove& move : live) {
      if (!keys.contains(move.from_key)) continue;
      if (!paths.contains(move.to_path)) also.insert(move.to_path);
      batch.recent.push_back(std::move(move));
    }
    batch.departed = recent->departed(now);
    batch.other_names = recent->other_names();
  }
  FolderReader folders(disk.fs);
  auto look_at = [&](const std::string& path) {
    // A name in another case than the one on disk is no entry of its own.
    if (!spelled_as_listed(path, disk.fs)) {
      batch.failed.emplace_back(path, platform::SystemError{ENOENT});
      return;
    }
    if (std::optional<WalkEntry> entry = folders.read(path)) {
      batch.entries.push_back(std::move(*entry));
      return;
    }
    auto metadata = disk.fs.metadata(path, /*follow=*/false);
    if (metadata) {
      batch.entries.push_back(entry_from_metadata(path, *metadata, /*follow=*/false));
    } else {
      batch.failed.emplace_back(path, metadata.error());
    }
  };
  // A folder of the batch new to the library with all below it, under a
  // recursive root, is walked whole as a scan of it would be (see
  // reconcile_paths): what the batch names below it that the walk lists too
  // is not read path by path first. The batch's paths come in byte order, so
  // such folders' ranges of paths open and close as a stack.
  struct Whole {
    std::string folder;
    KeyRange range;
  };
  std::vector<Whole> whole;
  // Read with the first folder looked at.
  std::optional<IndexingSettings> indexing;
  std::optional<std::vector<std::string>> mount_points;
  auto below_whole = [&](const std::string& path) {
    while (!whole.empty() && path >= whole.back().range.high) whole.pop_back();
    // A hidden name the batch names is read: the walk leaves it out.
    return !whole.empty() && path.starts_with(whole.back().range.low) &&
           !excluded_below_root(path, whole.back().folder, *indexing);
  };
  const PathRules& rules = native_path_rules();
  auto new_with_all_below = [&](std::set<std::string>::const_iterator at) -> Result<bool> {
    const std::string& path = *at;
    const WalkEntry& entry = batch.entries.back();  // the path's, just read
    if (entry.kind != EntryKind::Folder) return false;
    const auto next = std::next(at);
    if (next == paths.end() || !next->starts_with(path)) return false;  // the common case: nothing below it
    const KeyRange range = rules.below(path);
    const auto first_below = paths.lower_bound(range.low);
    if (first_below == paths.end() || !first_below->starts_with(range.low)) return false;
    const WatchRoot* owner = find_root_for_path(batch.roots, path);
    if (owner == nullptr || !owner->recursive) return false;
    // A path the candidate refuses is read and refused as before.
    const Result<ScanCandidate> candidate = build_scan_candidate(entry, std::nullopt, disk.fs);
    if (!candidate) return false;
    const bool known = KV_TRY(state.library.with_unlocked_connection([&](db::LibraryDatabase& db) -> Result<bool> {
      if (!indexing) indexing = KV_TRY(db::queries::get_settings(db)).indexing;
      return db::queries::item_at_or_below_path_or_key(db, candidate->normalized_path, candidate->identity.stable_key);
    }));
    if (known) return false;
    // The walk stays on the folder's file system.
    if (!mount_points) mount_points = disk.mounts.mount_points();
    return std::none_of(mount_points->begin(), mount_points->end(),
                        [&](const std::string& point) { return point.starts_with(range.low); });
  };
  // In ascending order, as one set of both would give them.
  auto extra = also.begin();
  for (auto at = paths.begin(); at != paths.end(); ++at) {
    for (; extra != also.end() && *extra < *at; ++extra) look_at(*extra);
    if (below_whole(*at)) continue;
    const std::size_t read = batch.entries.size();
    look_at(*at);
    if (batch.entries.size() > read && KV_TRY(new_with_all_below(at))) whole.push_back({*at, rules.below(*at)});
  }
  for (; extra != also.end(); ++extra) look_at(*extra);
  if (recent != nullptr) {
    // A file gone from its path may be the one a recent batch met arriving
    // elsewhere (a copy to another file system, then the delete): those
    // files are looked at again, to be matched with it.
    const bool something_gone = std::any_of(batch.failed.begin(), batch.failed.end(), [](const auto& failure) {
      return failure.second.kind() == platform::SystemErrorKind::NotFound;
    });
    std::set<std::string> again;
    for (InsertedItem& item : recent->inserted(now)) {
      batch.fresh.push_back(item.id);
      if (something_gone && !paths.contains(item.path) && !also.contains(item.path)) again.insert(std::move(item.path));
    }
    for (const std::string& path : again) look_at(path);
  }
  KV_CHECK(reconcile_paths(state, batch, disk));
  if (recent != nullptr) {
    recent->remember(batch.moves, now);
    recent->remember_items(batch.inserted, batch.gone, now);
    recent->remember_other_names(batch.second_names);
  }
  (void)KV_TRY(state.mark_reconciled(now_unix_seconds_or_zero()));
  if (log != nullptr) log->written = std::move(batch.written);
  return std::vector<std::int64_t>(batch.affected_item_ids.begin(), batch.affected_item_ids.end());
}

Result<std::vector<std::int64_t>> reconcile_root_items(db::LibraryDatabase& library, std::int64_t watch_root_id,
                                                       std::span<const std::int64_t> seen,
                                                       std::optional<ItemStatus> status, DiskView disk,
                                                       const RootReach& reach) {
  const std::set<std::string, std::less<>> unreached_keys(reach.unreached.begin(), reach.unreached.end());
  const IndexingSettings indexing = KV_TRY(db::queries::get_settings(library)).indexing;
  std::optional<VolumeCheck> volumes;
  if (!status) volumes.emplace(disk.mounts);  // the mount table read once for all paths
  // An item the scan did not list is not taken for gone on that ground
  // alone: a failed batch write lists nothing, a walk skips hidden entries
  // or stops below a non-recursive root. Its own path decides.
  auto status_of = [&](const db::queries::UnseenItem& item) -> std::optional<ItemStatus> {
    if (unreached(unreached_keys, item.normalized_path)) return std::nullopt;
    auto metadata = disk.fs.metadata(item.path, /*follow=*/false);
    if (!metadata) return status_after_failure(item.path, metadata.error().kind(), *volumes);
    if (!spelled_as_listed(item.path, disk.fs)) return status_after_failure(item.path, platform::SystemErrorKind::NotFound, *volumes);
    // A link (not followed) or a device in its place: gone as for a deletion.
    const EntryKind now = entry_from_metadata(item.path, *metadata, /*follow=*/false).kind;
    if (gone_as_entry(now, indexing)) return ItemStatus::Missing;
    return std::nullopt;
  };
  return db::queries::update_root_item_statuses(library, watch_root_id, reach.key, reach.roots, seen, status,
                                                status_of);
}

}  // namespace korvane::watcher
