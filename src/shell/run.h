// The program's start: the shared objects, the dispatcher, the application
// context and the window's event loop.
#pragma once

#include "app_context.h"
#include "result.h"

namespace korvane::shell {

// Opens no library and creates no folder: that waits for the page's first
// initialize_app. Never returns; the process ends with the window's loop
// (code 0), when the window cannot start (code 1) or when the context cannot
// be built (code 101).
[[noreturn]] void run();

// Writes the one line the user sees when the window cannot start, and
// nothing about the cause.
void report_startup_failure();

// Builds the context on a thread of its own with an 8 MiB stack and waits
// for it. A failure, or an exception escaping the build, is an error; a
// thread that cannot be started stops the program at once.
Result<AppContext> build_context_on_thread(const EmbeddedAssets& assets);

}  // namespace korvane::shell
