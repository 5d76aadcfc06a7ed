// What a command body reaches through the application: the shared state,
// the watcher service, the event sink, the worker pool and the launcher.
// The shell (or the test harness) owns them for the program's lifetime.
#pragma once

#include "app/events.h"
#include "app/runtime.h"
#include "app/state.h"

namespace korvane::watcher {
class WatcherService;
}
namespace korvane::platform {
class Launcher;
}

namespace korvane::app {

struct AppHandle {
  state::AppState& state;
  watcher::WatcherService& watcher;
  EventSink& events;
  TaskRuntime& runtime;
  platform::Launcher& launcher;
};

}  // namespace korvane::app
