// The watcher service: one notifier over the enabled watch roots and the
// "korvane-watcher" thread that debounces and reconciles outside changes.
// No caller may hold the library lock while it stops or restarts the watcher.
#pragma once

#include <memory>

#include "result.h"
#include "sync.h"

namespace korvane::commands {
struct AppHandle;
}

namespace korvane::watcher {

struct RunningWatcher;

class WatcherService {
 public:
  WatcherService();
  ~WatcherService();
  WatcherService(const WatcherService&) = delete;
  WatcherService& operator=(const WatcherService&) = delete;

  // The running watcher, or none; guarded by the service's own lock.
  PoisonMutex<std::unique_ptr<RunningWatcher>> running;
};

// Stops and joins the running watcher, if any; publishes no status.
Status stop_watcher(WatcherService& service);

// Stops the running watcher and starts a new one from the stored settings
// and enabled roots.
Status restart_watcher(WatcherService& service, commands::AppHandle& app);

}  // namespace korvane::watcher
