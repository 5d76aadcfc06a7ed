// UTF-8 checks shared by the database reads, the walker and the JSON writer.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Replaces every ill-formed sequence with U+FFFD; valid text comes back unchanged.
std::string to_valid_utf8(std::string_view bytes);

// Number of UTF-16 code units the (valid) UTF-8 text occupies.
std::size_t utf16_length(std::string_view valid_utf8);

}  // namespace korvane
