// The shell folder: the GTK/WebKitGTK window around the embedded front end.
//
// The program's start: the shared objects, the dispatcher, the application
// context and the window's event loop.
#pragma once

#include <cstddef>
#include <functional>

#include "app/app_context.h"
#include "core/result.h"

namespace korvane::shell {

// Opens no library and creates no folder: that waits for the page's first
// initialize_app. Never returns; the process ends with the window's loop
// (code 0), when the window cannot start (code 1) or when the context cannot
// be built (code 101).
[[noreturn]] void run();

// Writes the one line the user sees when the window cannot start, and
// nothing about the cause.
void report_startup_failure();

// The context is large and built by deep code: it gets a thread of its own
// with a stack that does not depend on the main thread's limit.
inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for
// it. False, without running anything, when no such thread can be started.
bool run_on_own_thread(std::size_t stack_bytes, const std::function<void()>& work);

// Builds the context on a thread of its own with kContextStackBytes of stack
// and waits for it. A failure, or an exception escaping the build, is an error; a
// thread that cannot be started stops the program at once.
Result<AppContext> build_context_on_thread(const EmbeddedAssets& assets);

}  // namespace korvane::shell
