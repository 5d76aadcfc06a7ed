// The plain management commands of watch roots. The two that change the
// table restart the watcher afterwards so that what is watched follows it;
// a failed restart is their answer, though the change stays.
#pragma once

#include <vector>

#include "app/app_handle.h"
#include "records/inputs.h"
#include "core/result.h"
#include "watcher/watch_roots.h"

namespace korvane::commands {

Result<watcher::WatchRoot> add_watch_root(const records::AddWatchRootInput& input, app::AppHandle& app);
Status remove_watch_root(const records::RemoveWatchRootInput& input, app::AppHandle& app);
Result<std::vector<watcher::WatchRoot>> list_watch_roots(app::AppHandle& app);

}  // namespace korvane::commands
