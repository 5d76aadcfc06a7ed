// The ipc folder: the transport; JSON into records, records into JSON, the dispatcher
// and its routes. Of the product, only the shell and the harness include it.
//
// The command dispatcher: the 46 command names, strict decoding of `input`,
// one answer per call.
//
// Threads: `invoke` never runs a body on the caller's thread (the GTK main
// loop, the harness's loop) and never waits. Synchronous bodies run one at a
// time, in order of arrival, on the dispatcher's own command thread; the
// front end relies on that order. Asynchronous ones run on the worker pool in
// any order. Replies come from those threads; the transport carries them back
// to its own loop. A body that would touch GTK must post that part to the
// main thread and not wait for it. Destroying the dispatcher runs the
// synchronous bodies still queued, then joins the command thread.
#pragma once

#include <memory>

#include "app/app_handle.h"
#include "ipc/handler.h"

namespace korvane::ipc {

std::unique_ptr<CommandHandler> make_dispatcher(app::AppHandle& app);

}  // namespace korvane::ipc
