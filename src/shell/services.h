// What the window serves besides the application state: the watcher service
// and the command dispatcher over both. Kept behind this one factory so that
// the shell depends on neither type.
#pragma once

#include <memory>

#include "app/events.h"
#include "ipc/handler.h"
#include "app/runtime.h"
#include "app/state.h"

namespace korvane::shell {

class Services {
 public:
  virtual ~Services() = default;
  // The handler every application command of the page goes to.
  virtual ipc::CommandHandler& dispatcher() = 0;
  // Begins opening the library on the worker pool, for the page's first
  // command to find done or under way.
  virtual void open_library_ahead() = 0;
};

// Creates the watcher service (no watcher running), then the dispatcher over
// the state, the watcher, the event sink and the worker pool. All four live
// for the rest of the program.
std::unique_ptr<Services> make_services(state::AppState& state, EventSink& events, TaskRuntime& runtime);

}  // namespace korvane::shell
