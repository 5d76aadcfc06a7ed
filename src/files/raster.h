// An uncompressed picture in one of the pixel formats the decoders produce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane::files {

// The value is the number of channels.
enum class ColorLayout : std::uint8_t { Grey = 1, GreyAlpha = 2, Rgb = 3, Rgba = 4 };

constexpr int channel_count(ColorLayout layout) { return static_cast<int>(layout); }
constexpr bool has_alpha(ColorLayout layout) {
  return layout == ColorLayout::GreyAlpha || layout == ColorLayout::Rgba;
}

struct Raster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ColorLayout layout = ColorLayout::Rgba;
  int bit_depth = 8;                 // 8 or 16; 16-bit samples are std::uint16_t in host byte order
  std::vector<std::uint8_t> pixels;  // rows top down, without padding

  std::size_t bytes_per_pixel() const {
    return static_cast<std::size_t>(channel_count(layout)) * (bit_depth == 16 ? 2 : 1);
  }
  std::size_t row_bytes() const { return bytes_per_pixel() * width; }
};

}  // namespace korvane::files
