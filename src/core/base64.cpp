/*
 * Converts bytes to base64 text and back. Encoding grows the output once, writes four digits per
 * three bytes and then deals with the one or two bytes left over. Decoding strips the padding,
 * then streams six bits per digit through an accumulator and gives nullopt at the first broken
 * rule.
 */
#include "core/base64.h"

namespace korvane {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

void base64_append(std::span<const std::uint8_t> bytes, std::string& out, Base64Padding padding) {
  const std::size_t whole = bytes.size() / 3 * 3;
  const std::size_t rest = bytes.size() - whole;
  // Two left-over bytes need three digits and one needs two; padding fills either up to four. So 5
  // bytes take 8 characters padded and 7 unpadded.
  const std::size_t tail = rest == 0 ? 0 : (padding == Base64Padding::Padded ? 4 : rest + 1);
  std::size_t at = out.size();
  out.resize(at + whole / 3 * 4 + tail);
  char* p = out.data() + at;
  for (std::size_t i = 0; i < whole; i += 3) {
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  if (rest > 0) {
    // Missing bytes count as zero bits: the single byte 0x4D gives digits 19 and 16, hence "TQ=="
    // or "TQ".
    std::uint32_t v = std::uint32_t{bytes[whole]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[whole + 1]} << 8;
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    if (rest == 2) *p++ = kAlphabet[(v >> 6) & 63];
    if (padding == Base64Padding::Padded) {
      if (rest == 1) *p++ = '=';
      *p++ = '=';
    }
  }
}

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Padding padding) {
  std::string out;
  base64_append(bytes, out, padding);
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Padding padding) {
  if (padding == Base64Padding::Padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    // Takes off two signs at most; a third stays in the text and is refused below as a non-digit.
    while (pad < 2 && !text.empty() && text.back() == '=') {
      text.remove_suffix(1);
      ++pad;
    }
    // "xx==" and "xxx=" are the only padded tails.
    if (pad > 0 && text.size() % 4 != 4 - pad) return std::nullopt;
  }
  // A lone last digit carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base64_digit(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps just the bits not yet written: "TQ==" ends with 0 here, while "TR==" ends with 1 and
      // is refused.
      acc &= (1u << bits) - 1;
    }
  }
  // Left-over bits must be zero, or two texts would decode to one value.
  if (acc != 0) return std::nullopt;
  return out;
}

}  // namespace korvane
