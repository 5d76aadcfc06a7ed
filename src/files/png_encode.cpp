/*
 * Hands a raster's rows to the platform's PNG writer and returns the finished file as a vector of
 * its own.
 */
#include "files/png_encode.h"

#include "platform/png_frames.h"

namespace korvane::files {

std::optional<std::vector<std::uint8_t>> encode_png(const Raster& picture) {
  // An empty picture, or pixels short of height full rows, never reaches the writer.
  if (picture.width == 0 || picture.height == 0 ||
      picture.pixels.size() < picture.row_bytes() * picture.height) {
    return std::nullopt;
  }
  kv_bytes out{};
  const int ok =
      kv_png_write(picture.pixels.data(), picture.width, picture.height, picture.row_bytes(),
                   channel_count(picture.layout), picture.bit_depth, nullptr, 0, &out);
  std::optional<std::vector<std::uint8_t>> result;
  if (ok) result.emplace(out.data, out.data + out.size);
  kv_bytes_release(&out);
  return result;
}

}  // namespace korvane::files
