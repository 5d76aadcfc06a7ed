// Everything a command body reaches, real where it can be: a migrated
// library in a temporary folder, the watcher service, a recording event
// sink, the growing worker pool and a recording launcher.
#pragma once

#include <functional>

#include "app/app_handle.h"
#include "platform/recording_launcher.h"
#include "app/runtime.h"
#include "support/library.h"
#include "support/recording_sink.h"
#include "watcher/watcher_service.h"

namespace korvane::testing {

// A pool that drops every task unrun, as a runtime shutting down or a crashed
// worker would.
class DroppingRuntime final : public TaskRuntime {
 public:
  void spawn_blocking(std::function<void()>) override {}
};

// An application before its first initialisation: no library open.
struct BareApp {
  ~BareApp() { (void)watcher_hold.stop(); }

  state::AppState state;
  watcher::WatcherService watcher;
  // Stopped before the rest goes and kept stopped until it has: a stopping
  // watcher still reports what its notifier queued, into `events`, and a
  // scan ending meanwhile (the workers finish theirs) would start it again.
  watcher::WatcherHold watcher_hold{watcher};
  RecordingEventSink events;
  platform::RecordingLauncher launcher;
  ThreadPoolRuntime runtime;
  app::AppHandle handle{state, watcher, events, runtime, launcher};
};

class TestApp {
 public:
  explicit TestApp(watcher::WatcherOptions options = {})
      : watcher(std::move(options)), handle_{library.state(), watcher, events, runtime, launcher} {}
  ~TestApp() { (void)watcher_hold.stop(); }

  app::AppHandle& handle() { return handle_; }
  state::AppState& state() { return library.state(); }

  TempLibrary library;
  watcher::WatcherService watcher;
  watcher::WatcherHold watcher_hold{watcher};  // as BareApp's
  RecordingEventSink events;
  platform::RecordingLauncher launcher;
  ThreadPoolRuntime runtime;

 private:
  app::AppHandle handle_;
};

}  // namespace korvane::testing
