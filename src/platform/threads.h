// Named threads: the name shows in debuggers, `top -H` and crash reports.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "core/result.h"

namespace korvane::platform {

// Starts `body` on a new thread with the default stack size, named `name`
// (at most 15 bytes are kept, the system's limit). A thread the system
// refuses is `io`.
Result<std::thread> start_named_thread(std::string name, std::function<void()> body);

}  // namespace korvane::platform
