#include "watcher/watcher_service.h"

#include "commands/app_handle.h"

namespace korvane::watcher {

// Placeholder until the notifier-driven watcher lands: nothing is watched.
struct RunningWatcher {};

WatcherService::WatcherService() = default;
WatcherService::~WatcherService() = default;

Status stop_watcher(WatcherService& service) {
  auto guard = KV_TRY(service.running.lock());
  guard->reset();
  return {};
}

Status restart_watcher(WatcherService& service, commands::AppHandle&) {
  KV_CHECK(stop_watcher(service));
  return {};
}

}  // namespace korvane::watcher
