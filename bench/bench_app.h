// Everything a command reaches, as the shell holds it, for benchmarks that
// drive the back end through its commands; `Sink` takes the events.
#pragma once

#include "app/app_handle.h"
#include "app/runtime.h"
#include "app/state.h"
#include "platform/recording_launcher.h"
#include "watcher/watcher_service.h"

namespace korvane::bench {

template <typename Sink>
struct Launch {
  Launch() : handle{state, watcher, events, runtime, launcher} {}
  ~Launch() {
    (void)watcher::stop_watcher(watcher);
    auto guard = state.library.lock_slot();
    if (guard && (*guard)->database) (*guard)->database.reset();
  }
  Sink events;
  state::AppState state;
  watcher::WatcherService watcher;
  platform::RecordingLauncher launcher;
  ThreadPoolRuntime runtime;
  app::AppHandle handle;
};

}  // namespace korvane::bench
