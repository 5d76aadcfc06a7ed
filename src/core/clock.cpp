#include "core/clock.h"

#include <chrono>

#include "core/error.h"

namespace korvane {

Result<std::int64_t> now_unix_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return io_error();
  return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::int64_t now_unix_seconds_or_zero() {
  auto now = now_unix_seconds();
  return now ? *now : 0;
}

}  // namespace korvane
