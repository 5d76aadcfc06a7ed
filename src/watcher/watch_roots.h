// The watch roots as the rest of the back end reaches them: each call takes
// the library lock with the full guard (poisoned lock, no database, locked
// application) and holds it until its query returns.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "db/watch_roots.h"
#include "records/inputs.h"
#include "core/result.h"
#include "records/settings.h"
#include "app/state.h"
#include "watcher/own_folders.h"

namespace korvane::watcher {

using db::queries::WatchRoot;

// What a watcher (re)start needs: the settings and every root in list order,
// disabled ones included (the caller keeps the enabled ones).
struct WatcherConfig {
  Settings settings;
  std::vector<WatchRoot> roots;
  OwnFolders own;  // never watched
};

// Both refuse a folder that may not be a root (refuse_as_root) before any write.
Result<WatchRoot> add_watch_root(state::AppState& state, const records::AddWatchRootInput& input);
Result<WatchRoot> ensure_watch_root(state::AppState& state, std::string_view path, bool recursive);
Status delete_watch_root(state::AppState& state, std::int64_t id);
Result<std::vector<WatchRoot>> list_watch_roots(state::AppState& state);
Result<WatcherConfig> load_watcher_config(state::AppState& state);

}  // namespace korvane::watcher
