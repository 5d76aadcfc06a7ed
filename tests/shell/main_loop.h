// Turning the GTK main loop from a window test, and running script in its page.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

namespace korvane::shell {

// Turns the main loop until `done` holds or the time is up.
bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

void spin_for(std::chrono::milliseconds duration);

// Runs `body` as an async function in the page and answers the JSON of its
// result, or "error: ..." when it threw or timed out.
std::string run_js_in(WebKitWebView* view, const std::string& body);

}  // namespace korvane::shell
