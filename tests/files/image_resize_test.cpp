/*
 * Checks picture resizing against results small enough to work out by hand, then one resampler
 * against the other. fit_into_box picks a size inside a square box, and resize_raster brings a
 * whole picture to a given size. ScatteredResampler takes pixels piece by piece through add_pixels
 * and hands out the picture at finish, with resize_raster's result as its reference. Samples lie
 * packed in a byte vector, so the sixteen-bit checks go through memcpy.
 */
#include "files/image_resize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace korvane::files {
namespace {

TEST(FitIntoBox, KeepsProportionsAndNeverGoesBelowOnePixel) {
  struct Case {
    std::uint32_t width, height, want_width, want_height;
  };
  // The longer side becomes 96 and the other follows: 100x99 gives 99 * 96 / 100 = 95.04, so 95.
  // Small pictures grow too, as 3x2 does. For 5000x7 the short side would be 0.13 and is held at
  // 1.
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
  // Each output spans 1.5 inputs: (0 + 90 / 2) / 1.5 = 30 and (90 / 2 + 180) / 1.5 = 150. Above,
  // (200 + 255) / 2 = 227.5 shows that halves round up.
  EXPECT_EQ(resize_raster(grey8(3, 1, {0, 90, 180}), {2, 1}).pixels,
            (std::vector<std::uint8_t>{30, 150}));
  EXPECT_EQ(resize_raster(grey8(1, 4, {0, 100, 200, 255}), {1, 1}).pixels,
            (std::vector<std::uint8_t>{139}));
}

TEST(ResizeRaster, TransparentPixelsDoNotTintTheirNeighbours) {
  // Opaque red beside fully transparent blue: the average stays red, half covered.
  Raster picture{2, 1, ColorLayout::Rgba, 8, {255, 0, 0, 255, 0, 0, 255, 0}};
  // Colour is weighted by alpha, so the blue adds nothing; a plain average would give 128, 0, 128.
  // Alpha itself is a plain mean, 255 / 2 = 127.5, rounded to 128.
  EXPECT_EQ(resize_raster(picture, {1, 1}).pixels, (std::vector<std::uint8_t>{255, 0, 0, 128}));
}

TEST(ResizeRaster, UniformPicturesStayExactInBothDirectionsAndDepths) {
  for (const PixelSize out : {PixelSize{96, 72}, PixelSize{7, 3}, PixelSize{200, 150}}) {
    Raster wide{40, 30, ColorLayout::GreyAlpha, 16, {}};
    wide.pixels.resize(wide.row_bytes() * wide.height);
    // Grey, then alpha, four bytes a pixel. Alpha is below full, so weighting by it and dividing
    // it out again must give back the exact grey value.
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
  // Output centres fall at -0.25, 0.25, 0.75 and 1.25 in input pixels. The outer two take the edge
  // values; the inner two mix in a quarter and three quarters of 200.
  Raster result = resize_raster(grey8(2, 1, {0, 200}), {4, 1});
  EXPECT_EQ(result.pixels, (std::vector<std::uint8_t>{0, 50, 150, 200}));
}

// Pixels given out of order (an interlaced picture's seven passes, and rows
// bottom up) reduce as the same picture fed row by row does, to within one
// step of rounding; pixels never given count as transparent.
TEST(ScatteredResampler, AnyOrderOfPixelsGivesTheRowByRowPicture) {
  struct Case {
    PixelSize in, out;
    ColorLayout layout;
    int depth;
  };
  const Case cases[] = {
      {{613, 457}, {96, 72}, ColorLayout::Rgba, 8},  {{457, 613}, {72, 96}, ColorLayout::Rgb, 8},
      {{300, 200}, {96, 64}, ColorLayout::GreyAlpha, 16}, {{40, 30}, {96, 72}, ColorLayout::Grey, 8},
      {{97, 5}, {96, 5}, ColorLayout::Rgba, 16},     {{3000, 7}, {96, 1}, ColorLayout::Rgb, 8},
  };
  // First column, first row, column step and row step of the PNG interlace passes. Together they
  // give each pixel exactly once: (6, 2), for one, comes in the fifth pass.
  constexpr std::uint32_t kX0[] = {0, 4, 0, 2, 0, 1, 0};
  constexpr std::uint32_t kY0[] = {0, 0, 4, 0, 2, 0, 1};
  constexpr std::uint32_t kDx[] = {8, 8, 4, 4, 2, 2, 1};
  constexpr std::uint32_t kDy[] = {8, 8, 8, 4, 4, 2, 2};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in.width) + "x" + std::to_string(c.in.height));
    Raster picture{c.in.width, c.in.height, c.layout, c.depth, {}};
    picture.pixels.resize(picture.row_bytes() * c.in.height);
    std::uint32_t state = 12345;
    for (auto& b : picture.pixels) {
      state = state * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(state >> 24);
    }
    const Raster want = resize_raster(picture, c.out);
    const std::size_t px = picture.bytes_per_pixel();
    ScatteredResampler scattered(c.in, c.out, c.layout, c.depth);
    std::vector<std::uint8_t> pass_row;
    for (int pass = 0; pass < 7; ++pass) {
      if (kX0[pass] >= c.in.width) continue;
      for (std::uint32_t y = kY0[pass]; y < c.in.height; y += kDy[pass]) {
        pass_row.clear();
        std::uint32_t count = 0;
        for (std::uint32_t x = kX0[pass]; x < c.in.width; x += kDx[pass], ++count) {
          const std::uint8_t* p = picture.pixels.data() + picture.row_bytes() * y + px * x;
          pass_row.insert(pass_row.end(), p, p + px);
        }
        scattered.add_pixels(y, kX0[pass], kDx[pass], count, pass_row.data());
      }
    }
    const Raster got = scattered.finish();
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    ASSERT_EQ(got.layout, want.layout);
    ASSERT_EQ(got.bit_depth, want.bit_depth);
    int worst = 0;
    for (std::size_t i = 0; i < got.pixels.size(); i += (c.depth == 16 ? 2 : 1)) {
      int a = got.pixels[i];
      int b = want.pixels[i];
      if (c.depth == 16) {
        std::uint16_t wa, wb;
        std::memcpy(&wa, &got.pixels[i], 2);
        std::memcpy(&wb, &want.pixels[i], 2);
        // Sixteen-bit samples carry float rounding into their low bits.
        a = wa >> 8;
        b = wb >> 8;
      }
      // The tolerance also covers a carry: 0x12FF against 0x1300 is one apart in the high bytes
      // though the samples differ by only 1.
      worst = std::max(worst, std::abs(a - b));
    }
    EXPECT_LE(worst, 1);
  }

  // Half of a row given, nothing else: the rest reads as transparent.
  ScatteredResampler half({4, 2}, {2, 1}, ColorLayout::Rgba, 8);
  const std::uint8_t red[8] = {255, 0, 0, 255, 255, 0, 0, 255};
  // Each output covers 2x2 inputs. The left one gets two opaque reds out of four pixels, so alpha
  // is 255 * 2 / 4 = 127.5, rounded to 128; the right one gets none.
  half.add_pixels(1, 0, 1, 2, red);
  EXPECT_EQ(half.finish().pixels, (std::vector<std::uint8_t>{255, 0, 0, 128, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace korvane::files
