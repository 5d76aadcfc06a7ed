/*
 * Reads the system clock as whole seconds and formats such a reading in local time, falling back
 * to plain decimal seconds when it can't be formatted.
 */
#include "core/clock.h"

#include <array>
#include <chrono>
#include <ctime>

#include "core/error.h"

namespace korvane {

Result<std::int64_t> now_unix_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Tested before the cast, which truncates toward zero: half a second before the epoch would
  // otherwise pass as 0.
  if (since_epoch.count() < 0) return io_error();
  return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::int64_t now_unix_seconds_or_zero() {
  auto now = now_unix_seconds();
  return now ? *now : 0;
}

std::string file_name_time(std::int64_t unix_seconds) {
  const auto time = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (localtime_r(&time, &local) == nullptr) return std::to_string(unix_seconds);
  std::array<char, 32> text{};
  // Hyphens stand where a time usually has colons, and zero-padded fields keep text order.
  const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%d_%H-%M-%S", &local);
  return length == 0 ? std::to_string(unix_seconds) : std::string(text.data(), length);
}

}  // namespace korvane
