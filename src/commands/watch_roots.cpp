#include "commands/watch_roots.h"

#include "db/watch_roots.h"
#include "watcher/watcher_service.h"

namespace korvane::commands {

// Each change releases the library lock before the restart, which takes the
// watcher's lock and then the library lock again.

Result<watcher::WatchRoot> add_watch_root(const records::AddWatchRootInput& input, app::AppHandle& app) {
  watcher::WatchRoot root = KV_TRY(watcher::add_watch_root(app.state, input));
  KV_CHECK(watcher::restart_watcher(app.watcher, app));
  return root;
}

Status remove_watch_root(const records::RemoveWatchRootInput& input, app::AppHandle& app) {
  KV_CHECK(watcher::delete_watch_root(app.state, input.watch_root_id));
  return watcher::restart_watcher(app.watcher, app);
}

Result<std::vector<watcher::WatchRoot>> list_watch_roots(app::AppHandle& app) {
  return app.state.library.with_unlocked_reader(
      [](db::LibraryDatabase& db) { return db::queries::select_watch_roots(db); });
}

}  // namespace korvane::commands
