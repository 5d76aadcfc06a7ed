// Unsigned counts that stop at their maximum instead of wrapping: a count
// past 2^64 - 1 is read as "at least that many".
#pragma once

#include <cstdint>
#include <limits>

namespace korvane {

constexpr std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return kMax - a < b ? kMax : a + b;
}

constexpr void saturating_add(std::uint64_t& counter, std::uint64_t amount) {
  counter = saturating_sum(counter, amount);
}

}  // namespace korvane
