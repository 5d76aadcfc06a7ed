// Handing work to the thread that runs the GTK main loop.
#pragma once

#include <functional>

namespace korvane::shell {

// Queues `task` on the default main context; safe from any thread, never
// runs the task on the caller's stack and never waits. Tasks run in the order
// they were queued.
//
// Not g_main_context_invoke: called from a worker while the loop is between
// two iterations, it would acquire the context and run the task right there,
// on the worker, where no GTK or WebKit call is allowed.
void post_to_main(std::function<void()> task);

}  // namespace korvane::shell
