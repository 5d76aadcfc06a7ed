// The script the window puts into the page before any page script runs:
// `window.__KORVANE__` (web/src/bridge/korvane-shell.d.ts), over the script
// message channel `kMessageChannel`.
#pragma once

#include <string_view>

namespace korvane::shell {

inline constexpr const char* kMessageChannel = "korvane";

std::string_view bridge_script();

// The function body the window runs to hand an event to the page. Its two
// arguments, `event` and `payload` (the payload's JSON text), travel as
// values beside the body, never inside it.
inline constexpr std::string_view kDeliverEventBody = "window.__KORVANE_EVENT__(event, payload);";

}  // namespace korvane::shell
