// The wall clock of every stored time: whole seconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"

namespace korvane {

// Fails with `io` when the clock reads before 1970.
Result<std::int64_t> now_unix_seconds();

// The same clock for event times, which give 0 instead of failing.
std::int64_t now_unix_seconds_or_zero();

// The local date and time of a clock reading as a file name may carry it and
// a person reads it: "2026-12-18_03-16-24". Sorted as text, in time order.
std::string file_name_time(std::int64_t unix_seconds);

}  // namespace korvane
