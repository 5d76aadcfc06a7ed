// Base64 with the standard alphabet (RFC 4648, section 4): padded with "="
// for data URLs, unpadded for the B64 fields of PHC strings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

enum class Base64Padding { Padded, Unpadded };

// The digit's value, or -1 for a character outside the alphabet.
int base64_digit(char c);

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Padding padding = Base64Padding::Padded);

// Appends the encoding to `out` (saves a copy when building a data URL).
void base64_append(std::span<const std::uint8_t> bytes, std::string& out,
                   Base64Padding padding = Base64Padding::Padded);

// Strict: a foreign character, a length no encoding has, padding out of
// place (or any with Unpadded) and non-zero left-over bits are refused, so
// one value has exactly one text.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                      Base64Padding padding = Base64Padding::Padded);

}  // namespace korvane
