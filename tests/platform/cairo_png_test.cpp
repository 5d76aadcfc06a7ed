/*
 * Fills small cairo surfaces with literal pixels, encodes them with encode_png and decodes the
 * result with the test support's PNG reader, so colours are compared as plain samples. The same
 * two texts go into each picture and are then looked for in the raw bytes, where their position
 * relative to each other and to the picture data can be seen.
 */
#include "platform/cairo_png.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/image_files.h"

namespace korvane::platform {
namespace {

using korvane::testing::PngColor;

// A surface of one row, its pixels given as cairo stores them.
CairoSurface row_surface(cairo_format_t format, const std::vector<std::uint32_t>& pixels) {
  // Both formats used here take four bytes a pixel, so a single row has no padding to step over.
  // Cairo requires the flush before its memory is touched and the dirty mark after.
  CairoSurface surface(cairo_image_surface_create(format, static_cast<int>(pixels.size()), 1));
  cairo_surface_flush(surface.get());
  std::memcpy(cairo_image_surface_get_data(surface.get()), pixels.data(), pixels.size() * 4);
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

TEST(CairoPngTest, EncodedSurfacesKeepTheirColoursUnmultipliedAndTheirTextsBeforeThePicture) {
  struct Case {
    const char* name;
    cairo_format_t format;
    std::vector<std::uint32_t> pixels;  // 0xAARRGGBB, colour multiplied by alpha
    PngColor color;
    std::vector<std::uint16_t> samples;
  };
  // In 0x80800040 alpha is 128, so red 128 becomes 128 * 255 / 128 = 255 and blue 64 becomes
  // 127.5, rounded to 128.
  const Case cases[] = {
      {"RGB24, its unused byte ignored", CAIRO_FORMAT_RGB24, {0x12FF0000, 0x000000FF}, PngColor::Rgb,
       {255, 0, 0, 0, 0, 255}},
      {"opaque ARGB32 written without alpha", CAIRO_FORMAT_ARGB32, {0xFF00FF00}, PngColor::Rgb,
       {0, 255, 0}},
      {"translucent ARGB32", CAIRO_FORMAT_ARGB32, {0x80800040, 0x00000000, 0xFF0000FF},
       PngColor::Rgba, {255, 0, 128, 128, 0, 0, 0, 0, 0, 0, 255, 255}},
  };
  const PngTexts texts = {{"Thumb::URI", "file:///tmp/a%20b.txt"}, {"Thumb::MTime", "1700000000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CairoSurface surface = row_surface(c.format, c.pixels);
    const auto png = encode_png(surface.get(), texts);
    ASSERT_TRUE(png.has_value());
    auto decoded = korvane::testing::read_png({png->begin(), png->end()});
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, c.pixels.size());
    EXPECT_EQ(decoded->color, c.color);
    EXPECT_EQ(decoded->bit_depth, 8);
    EXPECT_EQ(decoded->samples, c.samples);

    // The zero byte between keyword and text is added as a char, since a string literal would end
    // at it.
    const std::size_t uri = png->find(std::string("tEXtThumb::URI") + '\0' + "file:///tmp/a%20b.txt");
    const std::size_t mtime = png->find(std::string("tEXtThumb::MTime") + '\0' + "1700000000");
    ASSERT_NE(uri, std::string::npos);
    ASSERT_NE(mtime, std::string::npos);
    EXPECT_LT(uri, mtime);
    EXPECT_LT(mtime, png->find("IDAT"));
  }
}

}  // namespace
}  // namespace korvane::platform
