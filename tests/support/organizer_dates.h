// Modification times the rangement tests give their files, which pick the
// year folder a file goes to.
#pragma once

#include <cstdint>

namespace korvane::testing {

inline constexpr std::int64_t kJune2023 = 1685577600;
inline constexpr std::int64_t kMay2021 = 1620000000;
inline constexpr std::int64_t kMarch2019 = 1552176000;

}  // namespace korvane::testing
