/*
 * Takes out of a batch of changed paths those that must not reach reconciliation.
 * keep_indexable_paths does its lookups inside one locked library call: it normalises each path,
 * drops the program's own, finds the owning root and puts the key to the two predicates. These
 * work on key strings alone and touch neither disk nor database. Only a path that one of them
 * excludes costs an item lookup, which can still keep it.
 */
#include "watcher/watch_filters.h"

#include <iterator>
#include <vector>

#include "core/paths.h"
#include "db/item_sets.h"
#include "db/settings_queries.h"
#include "db/watch_roots.h"
#include "watcher/own_folders.h"
#include "watcher/reconcile.h"

namespace korvane::watcher {

bool excluded_below_root(std::string_view key, std::string_view root_key, const IndexingSettings& indexing) {
  if (indexing.include_hidden_files || key.size() <= root_key.size()) return false;
  const char separator = native_path_rules().separator();
  // With root "/data" and key "/data/a/.git/x", the rest is "/a/.git/x"; the loop passes "a" and
  // stops at ".git". Dots in the root's own path never count.
  std::string_view rest = key.substr(root_key.size());
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == separator) rest.remove_prefix(1);
    const std::size_t end = rest.find(separator);
    const std::string_view name = rest.substr(0, end);
    if (!name.empty() && name.front() == '.') return true;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  return false;
}

bool on_other_file_system(std::string_view key, std::string_view root_key, std::span<const std::string> mount_keys) {
  const PathRules& rules = native_path_rules();
  for (const std::string& point : mount_keys) {
    // The size test leaves out a mount point that is the root itself: with root "/data", a mount
    // at "/data" excludes nothing, one at "/data/usb" excludes what it holds.
    if (point.size() > root_key.size() && rules.is_under(point, root_key) && rules.is_under(key, point)) return true;
  }
  return false;
}

Status keep_indexable_paths(state::AppState& state, std::set<std::string>& paths,
                            const platform::MountTable& mounts) {
  // Only marked here and erased after the locked call succeeded, since KV_CHECK returns early on
  // an error and the set must then be unchanged.
  std::vector<std::set<std::string>::const_iterator> out;
  KV_CHECK(state.library.with_unlocked_connection([&](db::LibraryDatabase& db) -> Status {
    // The program's own writes, whatever the settings: they are no outside change.
    const OwnFolders own = OwnFolders::around_library(db.path);
    const IndexingSettings indexing = KV_TRY(db::queries::get_settings(db)).indexing;
    const bool mounts_out = !indexing.follow_reparse_points;
    // With nothing left out by the settings, no root is asked about.
    const bool all_in = indexing.include_hidden_files && !mounts_out;
    const std::vector<WatchRoot> roots =
        all_in ? std::vector<WatchRoot>{} : KV_TRY(db::queries::select_watch_roots(db));
    const PathRules& rules = native_path_rules();
    std::vector<std::string> mount_keys;
    if (mounts_out) {
      for (const std::string& point : mounts.mount_points()) {
        if (auto key = rules.normalize_key(point)) mount_keys.push_back(std::move(*key));
      }
    }
    std::vector<std::string> root_keys;
    for (const WatchRoot& root : roots) {
      auto key = normalize_db_path(root.path);
      // Every root gets an entry, even a disabled one, because the owner's position in roots
      // serves as the index here.
      root_keys.push_back(root.enabled && key ? std::move(*key) : std::string());
    }
    const db::queries::RootOwnership ownership(roots);
    for (auto it = paths.begin(); it != paths.end(); ++it) {
      auto key = normalize_db_path(*it);
      if (!key) continue;
      if (own.contain_key(*key)) {
        out.push_back(it);
        continue;
      }
      const WatchRoot* owner = ownership.owner(*key);
      if (owner == nullptr) continue;
      const std::string& root_key = root_keys[static_cast<std::size_t>(owner - roots.data())];
      const bool excluded = excluded_below_root(*key, root_key, indexing) ||
                            on_other_file_system(*key, root_key, mount_keys);
      // The order matters for cost: the database is asked last, and only about excluded paths.
      if (!rules.is_under(*key, root_key) || !excluded || KV_TRY(db::queries::find_item_id_by_path(db, *key))) {
        continue;
      }
      out.push_back(it);
    }
    return {};
  }));
  // Erasing from a std::set leaves iterators to its other elements valid.
  for (auto it : out) paths.erase(it);
  return {};
}

}  // namespace korvane::watcher
