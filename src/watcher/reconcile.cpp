#include "watcher/reconcile.h"

#include <array>
#include <chrono>
#include <map>

#include "core/clock.h"
#include "db/item_sets.h"
#include "db/json_list.h"
#include "db/scan_batch.h"
#include "core/paths.h"

namespace korvane::watcher {

namespace {

using db::queries::ItemStatus;

constexpr std::string_view kFindItemByPath = "SELECT id FROM items WHERE normalized_path = ?1";
constexpr std::string_view kStatusByPaths =
    "UPDATE items SET status = ?1 WHERE normalized_path IN (SELECT value FROM json_each(?2)) "
    "RETURNING id, item_kind = 'folder', normalized_path";
// What is below a folder cannot be read once the folder cannot: it takes the
// folder's status. Only the rows that change count.
constexpr std::string_view kStatusBelow =
    "UPDATE items SET status = ?1 WHERE normalized_path >= ?2 AND normalized_path < ?3 AND status <> ?1 RETURNING id";
constexpr std::string_view kUnavailableBelow =
    "SELECT path FROM items WHERE normalized_path >= ?1 AND normalized_path < ?2 AND status <> 'available'";
constexpr std::string_view kStatusOfRoot =
    "UPDATE items SET status = ?1 WHERE watch_root_id = ?2 AND status <> ?1 RETURNING id";
constexpr std::string_view kUnseenOfRoot =
    "SELECT id, path, normalized_path FROM items WHERE watch_root_id = ?1 AND id NOT IN "
    "(SELECT value FROM json_each(?2))";
// Rows without a root are few; the "+" keeps the lookup on the root index.
constexpr std::string_view kRootlessUnder =
    "SELECT id, normalized_path FROM items WHERE watch_root_id IS NULL AND "
    "(+normalized_path = ?1 OR (+normalized_path >= ?2 AND +normalized_path < ?3))";
constexpr std::string_view kAdoptByIds =
    "UPDATE items SET watch_root_id = ?1 WHERE id IN (SELECT value FROM json_each(?2))";
constexpr std::string_view kStatusByIds =
    "UPDATE items SET status = ?1 WHERE id IN (SELECT value FROM json_each(?2)) AND status <> ?1 RETURNING id";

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

constexpr std::array<ItemStatus, 3> kDegradedStatuses = {ItemStatus::Missing, ItemStatus::VolumeOffline,
                                                         ItemStatus::PermissionDenied};

db::DbStatus collect_ids(db::Statement& statement, std::set<std::int64_t>& ids) {
  while (KV_TRY(statement.step())) ids.insert(KV_TRY(statement.int64(0)));
  return {};
}

Status set_status_below(db::Connection& connection, ItemStatus status, std::string_view folder_key,
                        std::set<std::int64_t>& affected) {
  const KeyRange below = native_path_rules().below(folder_key);
  auto statement = KV_TRY(connection.prepare(kStatusBelow));
  statement.bind(1, db::queries::stored_text(status)).bind(2, below.low).bind(3, below.high);
  KV_CHECK(collect_ids(statement, affected));
  return {};
}

// Sets the status of the items at these keys, one statement per status for
// the whole list, and of everything below the folders among them. Every item
// found at a key counts, also one that had the status.
Status set_status_by_keys(db::Connection& connection, ItemStatus status, const std::vector<std::string>& keys,
                          std::set<std::int64_t>& affected) {
  db::JsonList list;
  std::vector<std::string> folders;
  for (const std::string& key : keys) {
    if (db::JsonList::can_carry(key)) {
      list.add_text(key);
      continue;
    }
    auto id = KV_TRY(find_item_id_by_path(connection, key));
    if (!id) continue;
    KV_CHECK(db::queries::set_item_status(connection, *id, status));
    affected.insert(*id);
    folders.push_back(key);  // a file has nothing below it
  }
  if (!list.empty()) {
    auto statement = KV_TRY(connection.prepare(kStatusByPaths));
    statement.bind(1, db::queries::stored_text(status)).bind(2, list.take());
    while (KV_TRY(statement.step())) {
      affected.insert(KV_TRY(statement.int64(0)));
      if (KV_TRY(statement.boolean(1))) folders.push_back(KV_TRY(statement.text(2)));
    }
  }
  for (const std::string& folder : folders) KV_CHECK(set_status_below(connection, status, folder, affected));
  return {};
}

// Gives the root the rows without a root at or below its key that it owns
// (not those of an inner root, nor what a non-recursive root does not cover), so that a root removed and added again reconciles the
// rows its first life left.
Status adopt_rootless_rows(db::Connection& connection, std::int64_t watch_root_id, const RootReach& reach) {
  if (reach.key.empty()) return {};
  const PathRules& rules = native_path_rules();
  // Keys below the root share its key and a separator; a top folder's key
  // already ends with one.
  const std::string low = rules.join(reach.key, "");
  std::string high = low;
  high.back() = static_cast<char>(high.back() + 1);
  const db::queries::RootOwnership ownership(reach.roots);
  auto rows = KV_TRY(connection.prepare(kRootlessUnder));
  rows.bind(1, reach.key).bind(2, low).bind(3, high);
  db::JsonList adopted;
  while (KV_TRY(rows.step())) {
    const std::string key = KV_TRY(rows.text(1));
    if (!rules.is_under(key, reach.key)) continue;
    if (ownership.owner_id(key) == watch_root_id) adopted.add_integer(KV_TRY(rows.int64(0)));
  }
  if (adopted.empty()) return {};
  auto update = KV_TRY(connection.prepare(kAdoptByIds));
  update.bind(1, watch_root_id).bind(2, adopted.take());
  KV_CHECK(update.run());
  return {};
}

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

Result<std::optional<std::int64_t>> find_item_id_by_path(db::Connection& connection, std::string_view key) {
  auto statement = KV_TRY(connection.prepare(kFindItemByPath));
  statement.bind(1, key);
  if (!KV_TRY(statement.step())) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{KV_TRY(statement.int64(0))};
}

Status reconcile_paths(state::AppState& state, ReconcileBatch& batch, DiskView disk) {
  return state.with_unlocked_connection([&](db::LibraryDatabase& db) -> Status {
    const db::queries::RootOwnership roots(batch.roots);
    std::vector<ScanCandidate> candidates;
    candidates.reserve(batch.entries.size());
    std::set<std::string> keys;
    auto add = [&](const WalkEntry& entry) -> Status {
      // A path that does not normalise fails in the candidate's building.
      auto key = normalize_db_path(entry.path);
      const std::optional<std::int64_t> root_id = key ? roots.owner_id(*key) : std::nullopt;
      candidates.push_back(KV_TRY(build_scan_candidate(entry, root_id, disk.fs)));
      return {};
    };
    for (const WalkEntry& entry : batch.entries) KV_CHECK(add(entry));
    // A folder that is back (moved in again, restored) brings back what was
    // below it: the rows there that its going made unavailable are looked at
    // on disk and indexed again when their file is there.
    for (const ScanCandidate& candidate : candidates) keys.insert(candidate.normalized_path);
    const std::size_t reported = candidates.size();
    for (std::size_t i = 0; i < reported; ++i) {
      if (candidates[i].entry.kind != EntryKind::Folder) continue;
      std::vector<std::string> below;
      {
        const KeyRange range = native_path_rules().below(candidates[i].normalized_path);
        auto statement = KV_TRY(db.connection.prepare(kUnavailableBelow));
        statement.bind(1, range.low).bind(2, range.high);
        while (KV_TRY(statement.step())) below.push_back(KV_TRY(statement.text(0)));
      }
      for (const std::string& path : below) {
        auto metadata = disk.fs.metadata(path, /*follow=*/false);
        auto key = normalize_db_path(path);
        if (!metadata || !key || !keys.insert(*key).second) continue;
        KV_CHECK(add(entry_from_metadata(path, *metadata, /*follow=*/false)));
      }
    }
    // Answers the folders the write moved.
    auto write = [&](std::span<const db::queries::ItemMove> recent) -> Result<std::vector<db::queries::ItemMove>> {
      std::vector<db::queries::ItemMove> folders;
      if (candidates.empty()) return folders;
      db::queries::BatchOutcome outcome =
          KV_TRY(db::queries::apply_scan_batch(db.connection, CandidateSpan(candidates), recent));
      for (const auto& one : outcome.outcomes) {
        if (one.item_id) batch.affected_item_ids.insert(*one.item_id);
      }
      for (db::queries::ItemMove& move : outcome.moves) {
        if (move.folder) folders.push_back(move);
        batch.moves.push_back(std::move(move));
      }
      candidates.clear();
      return folders;
    };
    std::vector<db::queries::ItemMove> folders = KV_TRY(write(batch.recent));

    // A path the batch names and no longer finds may lie below a folder that
    // moved in the same batch (a file moved into a folder renamed right
    // after): it is looked at again below the folder's new place, where the
    // file's identity takes its item along. A few rounds cover a folder moved
    // that way in turn.
    for (int round = 0; round < kFollowRounds && !folders.empty(); ++round) {
      std::vector<std::pair<std::string, platform::SystemError>> failed;
      for (auto& [path, error] : batch.failed) {
        std::optional<std::string> moved;
        if (error.kind() == platform::SystemErrorKind::NotFound) moved = path_after_moves(path, folders);
        if (moved) {
          auto key = normalize_db_path(*moved);
          auto metadata = disk.fs.metadata(*moved, /*follow=*/false);
          if (!metadata) {
            failed.emplace_back(*moved, metadata.error());
          } else if (key && keys.insert(*key).second) {
            KV_CHECK(add(entry_from_metadata(*moved, *metadata, /*follow=*/false)));
          }
        }
        failed.emplace_back(std::move(path), std::move(error));
      }
      batch.failed = std::move(failed);
      folders = KV_TRY(write({}));
    }

    if (batch.failed.empty()) return {};
    const VolumeCheck volumes(disk.mounts);  // the mount table read once for all paths
    std::map<ItemStatus, std::vector<std::string>> keys_by_status;
    for (const auto& [path, error] : batch.failed) {
      auto key = normalize_db_path(path);
      if (!key) continue;
      auto status = status_after_failure(path, error.kind(), volumes);
      if (status) keys_by_status[*status].push_back(std::move(*key));
    }
    for (const auto& [status, keys] : keys_by_status) {
      KV_CHECK(set_status_by_keys(db.connection, status, keys, batch.affected_item_ids));
    }
    return {};
  });
}

Result<std::vector<std::int64_t>> reconcile_watch_batch(state::AppState& state, const std::set<std::string>& paths,
                                                        DiskView disk, RecentMoves* recent) {
  if (KV_TRY(state.is_scan_active())) return Unexpected{validation_error(kReconcileWaitsForScanMessage)};
  ReconcileBatch batch;
  batch.roots = KV_TRY(list_watch_roots(state));
  const auto now = std::chrono::steady_clock::now();
  std::set<std::string> looked_at = paths;
  if (recent != nullptr) {
    // Where a file that left one of these paths went is looked at too: that
    // file, if still there, becomes an item of its own when its item is
    // taken back.
    std::set<std::string> keys;
    for (const std::string& path : paths) {
      if (auto key = normalize_db_path(path)) keys.insert(std::move(*key));
    }
    for (db::queries::ItemMove& move : recent->live(now)) {
      if (!keys.contains(move.from_key)) continue;
      looked_at.insert(move.to_path);
      batch.recent.push_back(std::move(move));
    }
  }
  for (const std::string& path : looked_at) {
    auto metadata = disk.fs.metadata(path, /*follow=*/false);
    if (metadata) {
      batch.entries.push_back(entry_from_metadata(path, *metadata, /*follow=*/false));
    } else {
      batch.failed.emplace_back(path, metadata.error());
    }
  }
  KV_CHECK(reconcile_paths(state, batch, disk));
  if (recent != nullptr) recent->remember(batch.moves, now);
  (void)KV_TRY(state.mark_reconciled(now_unix_seconds_or_zero()));
  return std::vector<std::int64_t>(batch.affected_item_ids.begin(), batch.affected_item_ids.end());
}

Result<std::vector<std::int64_t>> reconcile_root_items(db::Connection& connection, std::int64_t watch_root_id,
                                                       std::span<const std::int64_t> seen,
                                                       std::optional<ItemStatus> status, DiskView disk,
                                                       const RootReach& reach) {
  if (watch_root_id < 1) {
    return Unexpected{validation_error(messages::kIdNotPositive).with_detail_text("field", "watchRootId")};
  }
  auto transaction = KV_TRY(db::Transaction::begin(connection));
  KV_CHECK(adopt_rootless_rows(connection, watch_root_id, reach));
  const std::set<std::string, std::less<>> unreached_keys(reach.unreached.begin(), reach.unreached.end());
  std::set<std::int64_t> changed;
  if (status) {
    auto statement = KV_TRY(connection.prepare(kStatusOfRoot));
    statement.bind(1, db::queries::stored_text(*status)).bind(2, watch_root_id);
    KV_CHECK(collect_ids(statement, changed));
  } else {
    // An item the scan did not list is not taken for gone on that ground
    // alone: a failed batch write lists nothing, a walk skips hidden entries
    // or stops below a non-recursive root. Its own path decides.
    std::map<ItemStatus, db::JsonList> ids_by_status;
    {
      const VolumeCheck volumes(disk.mounts);  // the mount table read once for all paths
      auto unseen = KV_TRY(connection.prepare(kUnseenOfRoot));
      unseen.bind(1, watch_root_id).bind(2, db::json_integer_list(seen));
      while (KV_TRY(unseen.step())) {
        const std::int64_t id = KV_TRY(unseen.int64(0));
        const std::string path = KV_TRY(unseen.text(1));
        if (unreached(unreached_keys, KV_TRY(unseen.text(2)))) continue;
        auto metadata = disk.fs.metadata(path, /*follow=*/false);
        if (metadata) continue;
        auto next = status_after_failure(path, metadata.error().kind(), volumes);
        if (next) ids_by_status[*next].add_integer(id);
      }
    }
    for (ItemStatus next : kDegradedStatuses) {
      auto found = ids_by_status.find(next);
      if (found == ids_by_status.end()) continue;
      auto statement = KV_TRY(connection.prepare(kStatusByIds));
      statement.bind(1, db::queries::stored_text(next)).bind(2, found->second.take());
      KV_CHECK(collect_ids(statement, changed));
    }
  }
  KV_CHECK(transaction.commit());
  return std::vector<std::int64_t>(changed.begin(), changed.end());
}

}  // namespace korvane::watcher
