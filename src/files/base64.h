// Base64 with the standard alphabet and "=" padding (RFC 4648, section 4).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace korvane::files {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Appends the encoding to `out` (saves a copy when building a data URL).
void base64_append(std::span<const std::uint8_t> bytes, std::string& out);

}  // namespace korvane::files
