// Picture files made in the tests, and a reader for the PNG files the program
// writes. The PNG writer and reader are small and independent of libpng, so a
// fault shared by the program's own encoder and decoder cannot hide.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::testing {

// PNG colour types as the file format numbers them.
enum class PngColor : std::uint8_t { Grey = 0, Rgb = 2, Palette = 3, GreyAlpha = 4, Rgba = 6 };

int png_channels(PngColor color);

struct PngSpec {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  PngColor color = PngColor::Rgb;
  int bit_depth = 8;  // 1, 2, 4, 8 or 16 as the colour type allows
  bool interlaced = false;
  // Samples row by row, one value per channel (palette: one index), each in
  // 0 .. 2^bit_depth - 1.
  std::vector<std::uint16_t> samples;
  std::vector<std::uint8_t> palette;  // RGB triples
  std::vector<std::uint8_t> trns;     // raw tRNS chunk body, empty for none
};

std::vector<std::uint8_t> make_png(const PngSpec& spec);

// An animated PNG of two frames of the same size and format: the first is
// the file's own picture (IDAT), the second follows in fdAT chunks.
std::vector<std::uint8_t> make_apng(const PngSpec& first, const PngSpec& second);

// The PNG file with tEXt chunks (keyword, text) put after its header.
std::vector<std::uint8_t> with_png_texts(
    const std::vector<std::uint8_t>& png,
    const std::vector<std::pair<std::string, std::string>>& texts);
// The same as uncompressed iTXt chunks put after the picture data.
std::vector<std::uint8_t> with_late_png_texts(
    const std::vector<std::uint8_t>& png,
    const std::vector<std::pair<std::string, std::string>>& texts);

// A non-interlaced PNG read back: its header fields and every sample.
struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PngColor color = PngColor::Rgb;
  int bit_depth = 0;
  std::vector<std::uint16_t> samples;
  int channels() const { return png_channels(color); }
  std::uint16_t sample(std::uint32_t x, std::uint32_t y, int channel) const {
    return samples[(static_cast<std::size_t>(y) * width + x) * channels() + channel];
  }
};

// Reads 8- and 16-bit non-interlaced, non-palette files; nullopt otherwise.
std::optional<DecodedPng> read_png(const std::vector<std::uint8_t>& bytes);

// "data:image/png;base64,..." back to the PNG bytes; nullopt when malformed.
std::optional<std::vector<std::uint8_t>> png_from_data_url(std::string_view url);

// A baseline JPEG (or, asked, a progressive one) of 1 (grey), 3 (RGB) or 4
// (CMYK, with libjpeg's Adobe marker) components, 8-bit samples row by row.
std::vector<std::uint8_t> make_jpeg(std::uint32_t width, std::uint32_t height, int components,
                                    const std::vector<std::uint8_t>& samples, int quality = 90,
                                    bool progressive = false);

// A smooth, photograph-like RGB picture: gradients, soft rings and mild noise.
std::vector<std::uint8_t> photo_pixels(std::uint32_t width, std::uint32_t height,
                                       std::uint32_t seed = 1);

std::string as_string(const std::vector<std::uint8_t>& bytes);

// A PNG of `width` x `height` zero samples written straight to `path`, its
// rows compressed as they are made, so that a picture of hundreds of MiB
// costs a small file and little memory. False when writing fails.
bool write_blank_png(const std::string& path, std::uint32_t width, std::uint32_t height, PngColor color,
                     int bit_depth, bool interlaced);

// A GIF whose logical screen is screen_width x screen_height, with one frame
// of frame_width x frame_height at the top left holding a single LZW code
// for colour 0: complete for a 1 x 1 frame, cut short for any larger one.
std::vector<std::uint8_t> make_gif_bomb(std::uint16_t screen_width, std::uint16_t screen_height,
                                        std::uint16_t frame_width, std::uint16_t frame_height);

// A GIF of one frame filling its width x height screen with colour 0, fully
// encoded (a 11585 x 11585 one is about 100 KB of LZW codes).
std::vector<std::uint8_t> make_solid_gif(std::uint16_t width, std::uint16_t height);

// A GIF89a of two width x height frames: the first red on its left half and
// colour `transparent_index` (-1: none) on its right, the second all blue.
std::vector<std::uint8_t> make_two_frame_gif(int width, int height, int transparent_index);

// A lossless WebP of RGBA samples.
std::vector<std::uint8_t> make_webp_lossless(std::uint32_t width, std::uint32_t height,
                                             const std::vector<std::uint8_t>& rgba);

// An animated WebP on a canvas of the given size: its frames (lossless,
// placed at even offsets) in order.
struct WebpFrame {
  std::uint32_t x = 0, y = 0, width = 1, height = 1;
  std::vector<std::uint8_t> rgba;
};
std::vector<std::uint8_t> make_animated_webp(std::uint32_t canvas_width, std::uint32_t canvas_height,
                                             const std::vector<WebpFrame>& frames);

// The same file with its picture size changed to width x height in every
// header that states it (VP8, VP8L and VP8X), its picture data unchanged.
std::vector<std::uint8_t> with_webp_size(std::vector<std::uint8_t> webp, std::uint32_t width,
                                         std::uint32_t height);

}  // namespace korvane::testing
