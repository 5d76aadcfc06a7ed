/*
 * Draws bytes from the kernel and turns them into text. Both string makers fill a buffer through
 * fill_random and spell it with to_hex, two digits to a byte, high half first.
 */
#include "platform/random.h"

#include <cerrno>
#include <cstdint>
#include <sys/random.h>

#include "core/error.h"

namespace korvane::platform {

Status fill_random(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error();
    }
    // getrandom may deliver fewer bytes than asked, so the loop resumes behind those already
    // written.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {
std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}
}  // namespace

Result<std::string> random_uuid_v4() {
  unsigned char bytes[16];
  KV_CHECK(fill_random(bytes, sizeof bytes));
  // The high half of byte 6 carries the version and the top two bits of byte 8 the variant: 0xAB
  // becomes 0x4B, and 0xFF becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string hex = to_hex(bytes, sizeof bytes);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

Result<std::string> random_hex(std::size_t count) {
  std::string bytes(count, '\0');
  KV_CHECK(fill_random(bytes.data(), count));
  return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), count);
}

}  // namespace korvane::platform
