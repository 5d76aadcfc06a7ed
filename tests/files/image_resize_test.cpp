#include "files/image_resize.h"

#include <gtest/gtest.h>

#include <cstring>

namespace korvane::files {
namespace {

TEST(FitIntoBox, KeepsProportionsAndNeverGoesBelowOnePixel) {
  struct Case {
    std::uint32_t width, height, want_width, want_height;
  };
  const Case cases[] = {
      {4000, 3000, 96, 72}, {10, 40, 24, 96}, {1, 1000, 1, 96},  {16, 16, 96, 96},
      {1000, 1, 96, 1},     {96, 96, 96, 96}, {100, 99, 96, 95}, {3, 2, 96, 64},
      {5000, 7, 96, 1},     {1, 1, 96, 96},   {97, 1, 96, 1},    {250, 1000, 24, 96},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_into_box(c.width, c.height, 96), (PixelSize{c.want_width, c.want_height}))
        << c.width << "x" << c.height;
  }
}

Raster grey8(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> px) {
  return Raster{w, h, ColorLayout::Grey, 8, std::move(px)};
}

TEST(ResizeRaster, ShrinkingAveragesTheCoveredArea) {
  // 4 -> 2: each output covers two inputs; 3 -> 2: the middle input is split.
  EXPECT_EQ(resize_raster(grey8(4, 1, {0, 100, 200, 255}), {2, 1}).pixels,
            (std::vector<std::uint8_t>{50, 228}));
  EXPECT_EQ(resize_raster(grey8(3, 1, {0, 90, 180}), {2, 1}).pixels,
            (std::vector<std::uint8_t>{30, 150}));
  EXPECT_EQ(resize_raster(grey8(1, 4, {0, 100, 200, 255}), {1, 1}).pixels,
            (std::vector<std::uint8_t>{139}));
}

TEST(ResizeRaster, TransparentPixelsDoNotTintTheirNeighbours) {
  // Opaque red beside fully transparent blue: the average stays red, half covered.
  Raster picture{2, 1, ColorLayout::Rgba, 8, {255, 0, 0, 255, 0, 0, 255, 0}};
  EXPECT_EQ(resize_raster(picture, {1, 1}).pixels, (std::vector<std::uint8_t>{255, 0, 0, 128}));
}

TEST(ResizeRaster, UniformPicturesStayExactInBothDirectionsAndDepths) {
  for (const PixelSize out : {PixelSize{96, 72}, PixelSize{7, 3}, PixelSize{200, 150}}) {
    Raster wide{40, 30, ColorLayout::GreyAlpha, 16, {}};
    wide.pixels.resize(wide.row_bytes() * wide.height);
    const std::uint16_t sample[2] = {0x1234, 0xFEDC};
    for (std::size_t i = 0; i < wide.pixels.size(); i += 4) std::memcpy(&wide.pixels[i], sample, 4);
    Raster result = resize_raster(wide, out);
    ASSERT_EQ(result.width, out.width);
    ASSERT_EQ(result.height, out.height);
    ASSERT_EQ(result.bit_depth, 16);
    ASSERT_EQ(result.layout, ColorLayout::GreyAlpha);
    for (std::size_t i = 0; i < result.pixels.size(); i += 4) {
      std::uint16_t got[2];
      std::memcpy(got, &result.pixels[i], 4);
      ASSERT_EQ(got[0], 0x1234);
      ASSERT_EQ(got[1], 0xFEDC);
    }
  }
}

TEST(ResizeRaster, GrowingInterpolatesBetweenNeighbours) {
  Raster result = resize_raster(grey8(2, 1, {0, 200}), {4, 1});
  EXPECT_EQ(result.pixels, (std::vector<std::uint8_t>{0, 50, 150, 200}));
}

}  // namespace
}  // namespace korvane::files
