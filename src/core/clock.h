// The wall clock of every stored time: whole seconds since the Unix epoch.
#pragma once

#include <cstdint>

#include "core/result.h"

namespace korvane {

// Fails with `io` when the clock reads before 1970.
Result<std::int64_t> now_unix_seconds();

// The same clock for event times, which give 0 instead of failing.
std::int64_t now_unix_seconds_or_zero();

}  // namespace korvane
