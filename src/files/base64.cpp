/*
 * Encodes bytes in groups of three into groups of four characters. The appending form does the
 * work, sizing the output once and then writing through a raw pointer; the string-returning form
 * runs it on an empty string.
 */
#include "files/base64.h"

namespace korvane::files {

void base64_append(std::span<const std::uint8_t> bytes, std::string& out) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t whole = bytes.size() / 3 * 3;
  std::size_t at = out.size();
  // Rounds up to whole groups: 4 bytes make 2 groups, so 8 characters, the last two "=".
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  char* p = out.data() + at;
  for (std::size_t i = 0; i < whole; i += 3) {
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - whole;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[whole]} << 16;
    // With one byte left, the missing bits stay zero.
    if (rest == 2) v |= std::uint32_t{bytes[whole + 1]} << 8;
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  base64_append(bytes, out);
  return out;
}

}  // namespace korvane::files
