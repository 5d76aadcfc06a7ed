// The command dispatcher: the 44 command names, strict decoding of `input`,
// synchronous bodies on the caller's thread and asynchronous ones on the
// worker pool, one answer per call.
#pragma once

#include <memory>

#include "commands/app_handle.h"
#include "ipc/handler.h"

namespace korvane::ipc {

std::unique_ptr<CommandHandler> make_dispatcher(commands::AppHandle& app);

}  // namespace korvane::ipc
