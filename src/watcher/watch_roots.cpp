/*
 * Runs each watch root operation as one call on the library connection, handing the work to the
 * queries in db. The two calls that can add a root first pass the path through refuse_as_root,
 * with the own folders worked out from the open database's path. Errors go back to the caller as
 * results.
 */
#include "watcher/watch_roots.h"

#include <string>

#include "db/settings_queries.h"

namespace korvane::watcher {

Result<WatchRoot> add_watch_root(state::AppState& state, const records::AddWatchRootInput& input) {
  return state.library.with_unlocked_connection([&](db::LibraryDatabase& db) -> Result<WatchRoot> {
    // Check and insert share one locked call, so the database whose folders are checked is the one
    // written to.
    if (auto refused = refuse_as_root(input.path, OwnFolders::around_library(db.path))) return *refused;
    return db::queries::insert_watch_root(db, input.path, input.recursive);
  });
}

Result<WatchRoot> ensure_watch_root(state::AppState& state, std::string_view path, bool recursive) {
  return state.library.with_unlocked_connection([&](db::LibraryDatabase& db) -> Result<WatchRoot> {
    if (auto refused = refuse_as_root(path, OwnFolders::around_library(db.path))) return *refused;
    return db::queries::ensure_watch_root(db, path, recursive);
  });
}

Status delete_watch_root(state::AppState& state, std::int64_t id) {
  return state.library.with_unlocked_connection(
      [&](db::LibraryDatabase& db) -> Status { return db::queries::delete_watch_root(db, id); });
}

Result<std::vector<WatchRoot>> list_watch_roots(state::AppState& state) {
  return state.library.with_unlocked_connection([&](db::LibraryDatabase& db) -> Result<std::vector<WatchRoot>> {
    return db::queries::select_watch_roots(db);
  });
}

Result<WatcherConfig> load_watcher_config(state::AppState& state) {
  return state.library.with_unlocked_connection([&](db::LibraryDatabase& db) -> Result<WatcherConfig> {
    // Settings and roots are read under the same lock, so they match; if either query fails, no
    // partly filled config is returned.
    WatcherConfig config;
    config.settings = KV_TRY(db::queries::get_settings(db));
    config.roots = KV_TRY(db::queries::select_watch_roots(db));
    config.own = OwnFolders::around_library(db.path);
    return config;
  });
}

}  // namespace korvane::watcher
