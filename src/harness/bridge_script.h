// The page-side script interface (window.__KORVANE__) over HTTP and
// Server-Sent Events, served by the harness in place of the shell's.
#pragma once

#include <string_view>

namespace korvane::harness {

inline constexpr std::string_view kBridgeScriptPath = "/__harness/bridge.js";
std::string_view bridge_script();

}  // namespace korvane::harness
