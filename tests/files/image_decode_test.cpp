/*
 * Checks that encoded PNG, JPEG, GIF and WebP data come out of decode_reduced as a raster fitted
 * to a 96 x 96 box, and that format detection and the memory budget keep their rules. The usual
 * path is to build a file from known samples with the testing helpers, decode it, and compare the
 * result with expected samples or with a reference raster. Result and shape assertions come before
 * the pixel comparisons, because the comparison helpers walk both rasters by the first one's
 * length. Tests that share a DecodeBudget pass it by pointer in ReduceOptions and expect its use
 * to be zero again after each decode.
 */
#include "files/image_decode.h"

#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>

#include "files/image_resize.h"
#include "support/image_files.h"
#include "support/temp_dir.h"

namespace korvane::files {
namespace {

using testing::PngColor;
using testing::PngSpec;
using testing::TempDir;

// Index counts samples, not bytes, so sample 3 starts at byte 6. Copying with memcpy avoids an
// unaligned or aliased read from the byte buffer and takes the value in the host's byte order. The
// caller must keep index * 2 + 1 inside the buffer.
std::uint16_t sample16(const Raster& r, std::size_t index) {
  std::uint16_t v;
  std::memcpy(&v, r.pixels.data() + index * 2, 2);
  return v;
}

TEST(FormatFromExtension, LowerCasesAsciiAndReadsOnlyTheLastComponent) {
  struct Case {
    const char* path;
    std::optional<ImageFormat> want;
  };
  // The dot needs at least one character before it within the last component: "..png" has the stem
  // "." and counts as PNG, while ".png" is a bare dotfile and gives no format. A trailing slash is
  // ignored, so "/dir/album.png/" is still PNG, but an extension on a parent directory does not
  // count.
  const Case cases[] = {
      {"/photos/Photo.JPG", ImageFormat::Jpeg},
      {"a.jpeg", ImageFormat::Jpeg},
      {"x.PnG", ImageFormat::Png},
      {"anim.gif", ImageFormat::Gif},
      {"pic.WEBP", ImageFormat::WebP},
      {"archive.tar.png", ImageFormat::Png},
      {"..png", ImageFormat::Png},
      {"photo.jpe", std::nullopt},
      {"photo.bmp", std::nullopt},
      {"photo.pngx", std::nullopt},
      {".png", std::nullopt},
      {"/dir/.png", std::nullopt},
      {"name.", std::nullopt},
      {"noext", std::nullopt},
      {"/album.png/readme", std::nullopt},
      {"/dir/album.png/", ImageFormat::Png},
  };
  for (const Case& c : cases) EXPECT_EQ(format_from_extension(c.path), c.want) << c.path;
}

TEST(SniffImageFormat, RecognisesTheFourSignatures) {
  using namespace std::literals;
  // The sv literals carry their length, so the zero bytes inside the RIFF headers are kept; a
  // plain C string would stop at the first one and cut off the WEBP tag.
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  EXPECT_EQ(sniff_image_format(bytes("\x89PNG\r\n\x1a\n...."sv)), ImageFormat::Png);
  EXPECT_EQ(sniff_image_format(bytes("\xff\xd8\xff\xe0"sv)), ImageFormat::Jpeg);
  EXPECT_EQ(sniff_image_format(bytes("GIF89a"sv)), ImageFormat::Gif);
  EXPECT_EQ(sniff_image_format(bytes("GIF87a"sv)), ImageFormat::Gif);
  EXPECT_EQ(sniff_image_format(bytes("RIFF\x10\0\0\0WEBPVP8 "sv)), ImageFormat::WebP);
  // RIFF is a container shared with other kinds of file, so the tag at byte 8 has to decide; the
  // first four bytes alone must not be enough.
  EXPECT_EQ(sniff_image_format(bytes("RIFF\x10\0\0\0WAVE"sv)), std::nullopt);
  EXPECT_EQ(sniff_image_format(bytes("BM"sv)), std::nullopt);
  EXPECT_EQ(sniff_image_format(bytes(""sv)), std::nullopt);
}

// A uniform PNG of the given format, every pixel holding `pixel`.
PngSpec uniform_png(std::uint32_t w, std::uint32_t h, PngColor color, int depth,
                    std::vector<std::uint16_t> pixel, bool interlaced = false) {
  // The pixel must hold one value per channel of the colour type: one for grey or a palette index,
  // two with alpha, three for RGB, four for RGBA. Nothing here checks that, and a wrong count
  // would give a sample list that no longer matches w * h pixels. The last three members start
  // empty, and callers fill in palette or trns afterwards.
  PngSpec spec{w, h, color, depth, interlaced, {}, {}, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) {
    spec.samples.insert(spec.samples.end(), pixel.begin(), pixel.end());
  }
  return spec;
}

TEST(DecodeReduced, PngKeepsItsPixelFormat) {
  // Pairs a uniform source picture with the layout and depth expected after decoding. Because all
  // source pixels are equal, resizing must not change the values, so checking the first output
  // pixel is enough.
  struct Case {
    const char* name;
    PngSpec spec;
    ColorLayout layout;
    int depth;
    std::vector<std::uint16_t> want;  // the first output pixel
  };
  // All pixels hold index 1, which selects the second RGB triple of the palette, 10, 20, 30. Index
  // 0 is a different colour, so a decoder that mixed up the entries would show.
  PngSpec palette = uniform_png(20, 10, PngColor::Palette, 8, {1});
  palette.palette = {0, 0, 0, 10, 20, 30};
  PngSpec palette_alpha = palette;
  // Transparency entries follow palette order: index 0 gets alpha 255 and index 1 gets 77, so the
  // pixels here must come out as 10, 20, 30, 77.
  palette_alpha.trns = {255, 77};
  PngSpec grey_trns = uniform_png(20, 10, PngColor::Grey, 8, {9});
  // For a grey PNG the tRNS chunk holds one 16-bit grey level, high byte first, that is to be
  // transparent. Here it is 9, the level of every pixel, so the whole picture gains an alpha
  // channel of zero.
  grey_trns.trns = {0, 9};
  const Case cases[] = {
      {"grey 8", uniform_png(30, 20, PngColor::Grey, 8, {200}), ColorLayout::Grey, 8, {200}},
      {"grey 16",
       uniform_png(30, 20, PngColor::Grey, 16, {0x1234}),
       ColorLayout::Grey,
       16,
       {0x1234}},
      {"grey 1", uniform_png(30, 20, PngColor::Grey, 1, {1}), ColorLayout::Grey, 8, {255}},
      {"grey+alpha 8",
       uniform_png(30, 20, PngColor::GreyAlpha, 8, {50, 128}),
       ColorLayout::GreyAlpha,
       8,
       {50, 128}},
      {"grey+alpha 16",
       uniform_png(30, 20, PngColor::GreyAlpha, 16, {0x0102, 0x8000}),
       ColorLayout::GreyAlpha,
       16,
       {0x0102, 0x8000}},
      {"rgb 8", uniform_png(30, 20, PngColor::Rgb, 8, {1, 2, 3}), ColorLayout::Rgb, 8, {1, 2, 3}},
      {"rgb 16",
       uniform_png(30, 20, PngColor::Rgb, 16, {0x0001, 0x7FFF, 0xFFFE}),
       ColorLayout::Rgb,
       16,
       {0x0001, 0x7FFF, 0xFFFE}},
      {"rgba 8",
       uniform_png(30, 20, PngColor::Rgba, 8, {9, 8, 7, 6}),
       ColorLayout::Rgba,
       8,
       {9, 8, 7, 6}},
      {"rgba 16",
       uniform_png(30, 20, PngColor::Rgba, 16, {0x1111, 0x2222, 0x3333, 0xFFFF}),
       ColorLayout::Rgba,
       16,
       {0x1111, 0x2222, 0x3333, 0xFFFF}},
      {"rgb 16 interlaced",
       uniform_png(30, 20, PngColor::Rgb, 16, {0xABCD, 5, 6}, true),
       ColorLayout::Rgb,
       16,
       {0xABCD, 5, 6}},
      {"palette", palette, ColorLayout::Rgb, 8, {10, 20, 30}},
      {"palette with tRNS", palette_alpha, ColorLayout::Rgba, 8, {10, 20, 30, 77}},
      {"grey with tRNS", grey_trns, ColorLayout::GreyAlpha, 8, {9, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto picture = decode_reduced(testing::make_png(c.spec), ImageFormat::Png);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->layout, c.layout);
    EXPECT_EQ(picture->bit_depth, c.depth);
    // The box size also applies to pictures smaller than the box, which are enlarged: 30 x 20
    // becomes 96 x 64.
    EXPECT_EQ((PixelSize{picture->width, picture->height}),
              fit_into_box(c.spec.width, c.spec.height, 96));
    for (std::size_t k = 0; k < c.want.size(); ++k) {
      const std::uint16_t got = c.depth == 16 ? sample16(*picture, k) : picture->pixels[k];
      // Where the expected alpha is zero the colour cannot be seen, so only the alpha sample is
      // compared. For "grey with tRNS" this skips the 9 at k = 0 and still checks the 0 at k = 1.
      if (c.want.back() == 0 && has_alpha(c.layout) && k + 1 < c.want.size()) continue;
      EXPECT_EQ(got, c.want[k]) << "sample " << k;
    }
  }
}

TEST(DecodeReduced, InterlacedAndPlainPngGiveTheSamePicture) {
  // Neither 37 nor 23 is a multiple of eight, so the Adam7 passes end in partial blocks at the
  // right and bottom edges, where a misplaced pixel is most likely.
  PngSpec spec{37, 23, PngColor::Rgb, 8, false, {}, {}, {}};
  // Stepping by 7919 modulo 256 gives 0, 239, 222 and so on, so neighbouring samples differ
  // strongly and a pixel put in the wrong place changes the output.
  for (std::uint32_t i = 0; i < 37 * 23 * 3; ++i) spec.samples.push_back((i * 7919) % 256);
  PngSpec interlaced = spec;
  interlaced.interlaced = true;
  auto plain = decode_reduced(testing::make_png(spec), ImageFormat::Png);
  auto adam7 = decode_reduced(testing::make_png(interlaced), ImageFormat::Png);
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(adam7.has_value());
  EXPECT_EQ(plain->pixels, adam7->pixels);
}

// Mean and largest difference between two pictures of the same shape.
std::pair<double, int> difference(const Raster& a, const Raster& b) {
  double total = 0;
  int worst = 0;
  // Reads b by a's length, so b must hold at least as many bytes. An empty a would make the mean
  // zero divided by zero. The bytes are promoted to int before subtracting, so a negative
  // difference does not wrap.
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    const int d = std::abs(a.pixels[i] - b.pixels[i]);
    total += d;
    worst = std::max(worst, d);
  }
  return {total / a.pixels.size(), worst};
}

TEST(DecodeReduced, ScaledJpegDecodingMatchesTheFullDecode) {
  // Progressive defaults to false so that only the one progressive row has to name it. Components
  // is 3 for colour or 1 for grey, and also decides how the source pixels are prepared below.
  struct Case {
    std::uint32_t width, height;
    int components;
    bool progressive = false;
  };
  // Decoded at 1/8, 1/4, 1/2 (twice), 1/8 in grey, at full size, and a
  // progressive file at 1/8, its coefficients within the budget.
  const Case cases[] = {{4000, 3000, 3}, {2000, 1500, 3}, {1000, 750, 3},  {1200, 900, 3},
                        {1000, 3000, 1}, {300, 200, 3},   {4000, 3000, 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    std::vector<std::uint8_t> pixels = testing::photo_pixels(c.width, c.height);
    if (c.components == 1) {
      std::vector<std::uint8_t> grey;
      // Takes the green byte of each RGB triple as the grey level, leaving one byte per pixel as a
      // one-component JPEG needs.
      for (std::size_t i = 0; i < pixels.size(); i += 3) grey.push_back(pixels[i + 1]);
      pixels = std::move(grey);
    }
    const auto jpeg = testing::make_jpeg(c.width, c.height, c.components, pixels, 90, c.progressive);
    // The reference decodes the same JPEG bytes at full size and leaves all the reduction to the
    // resizer. Loss from the JPEG encoding is then present in both pictures, and the difference
    // measures only the scaled decoding.
    ReduceOptions full;
    full.scaled_jpeg_decode = false;
    auto scaled = decode_reduced(jpeg, ImageFormat::Jpeg);
    auto reference = decode_reduced(jpeg, ImageFormat::Jpeg, full);
    ASSERT_TRUE(scaled.has_value());
    ASSERT_TRUE(reference.has_value());
    // The sizes must match before difference runs, since it indexes both buffers with one counter.
    ASSERT_EQ((PixelSize{scaled->width, scaled->height}), fit_into_box(c.width, c.height, 96));
    ASSERT_EQ((PixelSize{reference->width, reference->height}),
              (PixelSize{scaled->width, scaled->height}));
    EXPECT_EQ(scaled->layout, c.components == 1 ? ColorLayout::Grey : ColorLayout::Rgb);
    const auto [mean, worst] = difference(*scaled, *reference);
    // The mean bound catches a slight shift over the whole picture, which the bound on the worst
    // sample would let through; the worst bound catches a local error that the mean would hide.
    EXPECT_LE(mean, 0.3);
    EXPECT_LE(worst, 2);
  }
}

TEST(DecodeReduced, AdobeCmykJpegBecomesRgb) {
  // Adobe CMYK stores 255 - ink: no cyan ink left in the red channel means red 0.
  std::vector<std::uint8_t> cmyk;
  for (int i = 0; i < 64 * 32; ++i) cmyk.insert(cmyk.end(), {0, 255, 255, 255});
  auto picture = decode_reduced(testing::make_jpeg(64, 32, 4, cmyk), ImageFormat::Jpeg);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->layout, ColorLayout::Rgb);
  // Enlarging 64 x 32 to a width of 96 is a factor of 1.5, hence a height of 48. The colour checks
  // below leave a margin of 3 because JPEG coding is lossy.
  EXPECT_EQ((PixelSize{picture->width, picture->height}), (PixelSize{96, 48}));
  EXPECT_LE(picture->pixels[0], 3);
  EXPECT_GE(picture->pixels[1], 252);
  EXPECT_GE(picture->pixels[2], 252);
}

TEST(DecodeReduced, GifGivesItsFirstFrameWithTransparency) {
  auto picture = decode_reduced(testing::make_two_frame_gif(40, 20, 0), ImageFormat::Gif);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->layout, ColorLayout::Rgba);
  EXPECT_EQ((PixelSize{picture->width, picture->height}), (PixelSize{96, 48}));
  const std::uint8_t* left = picture->pixels.data();
  // Points at the last pixel of the top row: with a width of 96 that is 95 * 4 = 380 bytes in. The
  // frame's left half is red and its right half transparent, so the two ends of one row cover both
  // cases, and on the right only alpha is compared.
  const std::uint8_t* right = left + (picture->width - 1) * 4;
  EXPECT_EQ(std::vector<std::uint8_t>(left, left + 4), (std::vector<std::uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(right[3], 0);
}

TEST(DecodeReduced, WebpKeepsAlphaOnlyWhenItHasSome) {
  const int w = 50;
  const int h = 40;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 10;
    rgba[i + 1] = 200;
    rgba[i + 2] = 30;
    rgba[i + 3] = 90;
  }
  std::vector<std::uint8_t> rgb = testing::photo_pixels(w, h);
  std::uint8_t* lossless = nullptr;
  // The encoder allocates the output and hands it to the caller, who must release it with
  // WebPFree; a size of zero means that encoding failed. Lossless coding is what allows the exact
  // pixel comparison further down.
  const std::size_t lossless_size = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &lossless);
  std::uint8_t* lossy = nullptr;
  const std::size_t lossy_size = WebPEncodeRGB(rgb.data(), w, h, w * 3, 80, &lossy);
  ASSERT_GT(lossless_size, 0u);
  ASSERT_GT(lossy_size, 0u);
  auto with_alpha = decode_reduced({lossless, lossless_size}, ImageFormat::WebP);
  auto opaque = decode_reduced({lossy, lossy_size}, ImageFormat::WebP);
  // The encoded buffers can go as soon as both decodes have returned, because the rasters hold
  // their own pixels.
  WebPFree(lossless);
  WebPFree(lossy);
  ASSERT_TRUE(with_alpha.has_value());
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(with_alpha->layout, ColorLayout::Rgba);
  EXPECT_EQ(std::vector<std::uint8_t>(with_alpha->pixels.begin(), with_alpha->pixels.begin() + 4),
            (std::vector<std::uint8_t>{10, 200, 30, 90}));
  EXPECT_EQ(opaque->layout, ColorLayout::Rgb);
  // The height is 40 * 96 / 50 = 76.8, which rounds to 77.
  EXPECT_EQ((PixelSize{opaque->width, opaque->height}), (PixelSize{96, 77}));
}

// Every format, cut short or emptied, fails cleanly; a header over the memory
// limit fails before any pixel is decoded.
TEST(DecodeReduced, DamagedInputsAndOversizedHeadersFail) {
  PngSpec spec = uniform_png(64, 48, PngColor::Rgb, 8, {1, 2, 3});
  const std::vector<std::vector<std::uint8_t>> files = {
      testing::make_png(spec),
      testing::make_jpeg(64, 48, 3, testing::photo_pixels(64, 48)),
      testing::make_two_frame_gif(64, 48, -1),
  };
  const ImageFormat formats[] = {ImageFormat::Png, ImageFormat::Jpeg, ImageFormat::Gif};
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(static_cast<int>(formats[i]));
    // Shows that the intact file decodes, so that the failures expected below come from the
    // changed limit or the damaged data and not from the fixture.
    ASSERT_TRUE(decode_reduced(files[i], formats[i]).has_value());
    ReduceOptions tight;
    // One byte less than the picture takes as 8-bit RGB: 64 * 48 * 3 = 9216, so the limit is 9215.
    tight.max_decoded_bytes = 64 * 48 * 3 - 1;
    auto refused = decode_reduced(files[i], formats[i], tight);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), DecodeError::TooLarge);
    EXPECT_FALSE(decode_reduced({}, formats[i]).has_value());
    // Twenty bytes keep the signature but not a whole picture; for PNG the cut falls after the
    // width, in the middle of the header chunk.
    EXPECT_FALSE(decode_reduced({files[i].data(), 20}, formats[i]).has_value());
    if (formats[i] != ImageFormat::Jpeg) {
      // libjpeg pads a truncated scan with grey, as viewers do.
      EXPECT_FALSE(decode_reduced({files[i].data(), files[i].size() / 2}, formats[i]).has_value());
    }
    // Gives each decoder the next format's file, wrapping round at the end: PNG gets the JPEG,
    // JPEG gets the GIF, GIF gets the PNG. The format argument must not be taken as proof of what
    // the bytes hold.
    EXPECT_FALSE(decode_reduced(files[(i + 1) % files.size()], formats[i]).has_value());
  }
  // A PNG header announcing 20000 x 20000 RGBA (1.6 GB) is refused from the header alone.
  PngSpec tiny = uniform_png(1, 1, PngColor::Rgba, 8, {0, 0, 0, 0});
  std::vector<std::uint8_t> huge = testing::make_png(tiny);
  const std::uint8_t dims[8] = {0, 0, 0x4E, 0x20, 0, 0, 0x4E, 0x20};
  // A PNG starts with an 8-byte signature, then the header chunk's 4-byte length and 4-byte type,
  // so width and height lie at offsets 16 and 20, high byte first. 0x4E20 is 20000.
  std::memcpy(huge.data() + 16, dims, 8);
  // The header's CRC no longer matches; libpng checks it, so fix it up.
  auto crc = [](const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
      c ^= p[i];
      // One bit of the reflected CRC-32 that PNG uses. Subtracting the low bit from zero gives a
      // mask of all ones or all zeros, so the polynomial is applied only when the bit shifted out
      // was 1.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
  };
  // The checksum covers the chunk's type and data but not its length: 4 + 13 = 17 bytes from
  // offset 12. It is therefore stored at 12 + 17 = 29, high byte first.
  const std::uint32_t sum = crc(huge.data() + 12, 17);
  const std::uint8_t sum_bytes[4] = {
      static_cast<std::uint8_t>(sum >> 24), static_cast<std::uint8_t>(sum >> 16),
      static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum)};
  std::memcpy(huge.data() + 29, sum_bytes, 4);
  auto refused = decode_reduced(huge, ImageFormat::Png);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), DecodeError::TooLarge);
}

// The largest difference between two pictures of one shape, sample by
// sample; sixteen-bit samples compared on their high byte.
int worst_difference(const Raster& a, const Raster& b) {
  int worst = 0;
  // For 16-bit rasters the loop moves two bytes at a time and i / 2 is the sample index. 0x1234
  // against 0x1334 counts as a difference of 1, so one tolerance scale serves both depths. Both
  // rasters must have a's depth and length.
  const std::size_t step = a.bit_depth == 16 ? 2 : 1;
  for (std::size_t i = 0; i < a.pixels.size(); i += step) {
    const int x = step == 2 ? sample16(a, i / 2) >> 8 : a.pixels[i];
    const int y = step == 2 ? sample16(b, i / 2) >> 8 : b.pixels[i];
    worst = std::max(worst, std::abs(x - y));
  }
  return worst;
}

std::vector<std::uint8_t> rgba_pixels(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  const std::vector<std::uint8_t> rgb = testing::photo_pixels(w, h, seed);
  std::vector<std::uint8_t> rgba;
  rgba.reserve(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0, p = 0; i < rgb.size(); i += 3, ++p) {
    // Alpha falls from left to right and is the same in every row, since p % w is the column. With
    // w = 300 it runs from 255 down to 255 - 199 = 56, so it never reaches zero and the colours
    // always count.
    rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2],
                             static_cast<std::uint8_t>(255 - (p % w) * 200 / w)});
  }
  return rgba;
}

// Each picture read as it is decoded, at reduced scale or pass by pass,
// gives the picture that decoding it whole and reducing that gives: the
// pixels a test wrote (or a plain full decode of a lossy file), placed as
// the format says, through the plain reduction. Row by row and whole agree
// exactly; scaled decoders (libjpeg, libwebp) filter on their own first, so
// those agree within a few steps.
TEST(DecodeReduced, StreamedAndScaledDecodesGiveTheWholePictureReduced) {
  // Whole is the full-size picture the file stands for, built without decode_reduced wherever the
  // pixels are known. Tolerance is the largest sample difference allowed after both have been
  // reduced, with 0 asking for exact agreement.
  struct Case {
    std::string name;
    std::vector<std::uint8_t> file;
    ImageFormat format;
    Raster whole;
    int tolerance;
  };
  std::vector<Case> cases;
  {
    PngSpec png{1000, 700, PngColor::Rgb, 8, false, {}, {}, {}};
    const auto px = testing::photo_pixels(1000, 700);
    png.samples.assign(px.begin(), px.end());
    cases.push_back({"png rows", testing::make_png(png), ImageFormat::Png,
                     {1000, 700, ColorLayout::Rgb, 8, px}, 0});
  }
  {
    PngSpec png{900, 600, PngColor::Rgba, 8, true, {}, {}, {}};
    const auto px = rgba_pixels(900, 600, 2);
    png.samples.assign(px.begin(), px.end());
    cases.push_back({"png interlaced, pass by pass", testing::make_png(png), ImageFormat::Png,
                     {900, 600, ColorLayout::Rgba, 8, px}, 1});
  }
  {
    PngSpec png{1000, 700, PngColor::Grey, 16, true, {}, {}, {}};
    Raster whole{1000, 700, ColorLayout::Grey, 16, {}};
    const auto px = testing::photo_pixels(1000, 700, 3);
    for (std::size_t i = 0; i < px.size(); i += 3) {
      // Multiplying by 257 spreads 0..255 over 0..65535, and the added remainder varies the low
      // byte so that it is not just a copy of the high one. A sum above 65535 wraps in the cast,
      // but the same v goes into the file and the reference, so they still agree.
      const auto v = static_cast<std::uint16_t>(px[i] * 257 + (i % 251));
      png.samples.push_back(v);
      // Raster bytes are written low byte first, which is the order sample16 reads on a
      // little-endian host.
      whole.pixels.insert(whole.pixels.end(), {static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)});
    }
    cases.push_back({"png 16-bit interlaced", testing::make_png(png), ImageFormat::Png, std::move(whole), 1});
  }
  {
    // Large enough that the first three passes (every fourth pixel each
    // way) stand for the picture: sampled, not averaged, so further off.
    PngSpec png{3200, 2400, PngColor::Rgb, 8, true, {}, {}, {}};
    const auto px = testing::photo_pixels(3200, 2400, 7);
    png.samples.assign(px.begin(), px.end());
    // Every fourth pixel each way leaves 800 x 600 of the 3200 x 2400, still well above the box.
    cases.push_back({"png interlaced, first passes", testing::make_png(png), ImageFormat::Png,
                     {3200, 2400, ColorLayout::Rgb, 8, px}, 6});
  }
  {
    // An animated PNG: its own picture is the first frame; the second is never shown.
    PngSpec first{400, 300, PngColor::Rgb, 8, false, {}, {}, {}};
    const auto px = testing::photo_pixels(400, 300, 8);
    first.samples.assign(px.begin(), px.end());
    PngSpec second = first;
    // An all-white second frame differs strongly from the photo, so any trace of it would break
    // the zero tolerance.
    std::fill(second.samples.begin(), second.samples.end(), 255);
    cases.push_back({"apng, first frame", testing::make_apng(first, second), ImageFormat::Png,
                     {400, 300, ColorLayout::Rgb, 8, px}, 0});
  }
  {
    // A 1 x 1 red frame on a 300 x 200 screen: the rest transparent.
    Raster whole{300, 200, ColorLayout::Rgba, 8, std::vector<std::uint8_t>(300 * 200 * 4, 0)};
    // Only bytes 0 and 3, red and alpha of the top left pixel, are set; the rest of the screen
    // stays at zero, which is transparent.
    whole.pixels[0] = 255;
    whole.pixels[3] = 255;
    cases.push_back({"gif frame on a larger screen", testing::make_gif_bomb(300, 200, 1, 1), ImageFormat::Gif,
                     std::move(whole), 1});
  }
  {
    // Two frames of 500 x 300: the first's left half red, its right half the transparent index.
    Raster whole{500, 300, ColorLayout::Rgba, 8, std::vector<std::uint8_t>(500 * 300 * 4, 0)};
    for (std::size_t p = 0; p < 500 * 300; ++p) {
      if (p % 500 < 250) {
        whole.pixels[4 * p] = 255;
        whole.pixels[4 * p + 3] = 255;
      }
    }
    cases.push_back({"gif frame with transparency", testing::make_two_frame_gif(500, 300, 0), ImageFormat::Gif,
                     std::move(whole), 1});
  }
  {
    const auto px = rgba_pixels(1200, 900, 4);
    cases.push_back({"webp lossless, scaled", testing::make_webp_lossless(1200, 900, px), ImageFormat::WebP,
                     {1200, 900, ColorLayout::Rgba, 8, px}, 4});
  }
  {
    const auto px = testing::photo_pixels(1200, 900, 5);
    std::uint8_t* data = nullptr;
    const std::size_t size = WebPEncodeRGB(px.data(), 1200, 900, 1200 * 3, 85, &data);
    std::vector<std::uint8_t> file(data, data + size);
    WebPFree(data);
    // The reference is decoded from the encoded file and not taken from px, because lossy encoding
    // has already changed the pixels and that loss would otherwise count against the tolerance.
    Raster whole{1200, 900, ColorLayout::Rgb, 8, std::vector<std::uint8_t>(1200 * 900 * 3)};
    ASSERT_NE(WebPDecodeRGBInto(file.data(), file.size(), whole.pixels.data(), whole.pixels.size(), 1200 * 3),
              nullptr);
    cases.push_back({"webp lossy, scaled", std::move(file), ImageFormat::WebP, std::move(whole), 4});
  }
  {
    // First frame 600 x 400 at (200, 100) of a 1152 x 864 canvas; the second
    // frame is never shown. The canvas decodes at a quarter, where the
    // frame's edges fall on whole pixels; elsewhere they move by up to half a
    // pixel of the reduced canvas.
    testing::WebpFrame first{200, 100, 600, 400, rgba_pixels(600, 400, 6)};
    // Covers the whole canvas in opaque white, so compositing it by mistake would fill the area
    // that must stay transparent.
    testing::WebpFrame second{0, 0, 1152, 864, std::vector<std::uint8_t>(1152 * 864 * 4, 255)};
    Raster whole{1152, 864, ColorLayout::Rgba, 8, std::vector<std::uint8_t>(1152 * 864 * 4, 0)};
    for (std::uint32_t y = 0; y < 400; ++y) {
      // Copies one frame row to its place on the canvas. Row 0 lands at (100 * 1152 + 200) * 4 =
      // 461600 bytes; the canvas stride is 1152 pixels while the frame's is 600.
      std::memcpy(whole.pixels.data() + ((100 + y) * 1152 + 200) * 4, first.rgba.data() + y * 600 * 4, 600 * 4);
    }
    cases.push_back({"animated webp, first frame", testing::make_animated_webp(1152, 864, {first, second}),
                     ImageFormat::WebP, std::move(whole), 4});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_reduced(c.file, c.format);
    ASSERT_TRUE(got.has_value());
    // Both sides end at the same box size, and the shape assertions that follow must hold before
    // worst_difference can index the two buffers together.
    const Raster want = resize_raster(c.whole, fit_into_box(c.whole.width, c.whole.height, 96));
    ASSERT_EQ((PixelSize{got->width, got->height}), (PixelSize{want.width, want.height}));
    ASSERT_EQ(got->layout, want.layout);
    ASSERT_EQ(got->bit_depth, want.bit_depth);
    EXPECT_LE(worst_difference(*got, want), c.tolerance);
  }
}

// Pictures many times larger than the memory a decode may hold still get
// their thumbnail, each holding no more than its share of the budget while
// it runs and giving it all back; those whose codec must hold the whole
// picture (a lossless WebP) are refused within the same bound.
TEST(DecodeReduced, PicturesLargerThanTheBudgetDecodeWithinIt) {
  TempDir dir;
  // 6 MiB is 6291456 bytes, far below the 48 MB and 36 MB that the two PNG files would take when
  // fully decoded.
  constexpr std::uint64_t kBudget = std::uint64_t{6} << 20;
  DecodeBudget budget(kBudget);
  ReduceOptions options;
  options.budget = &budget;
  // The limit for one picture equals the whole budget, so a single decode may use all of it, and a
  // picture needing more can never be granted room by waiting.
  options.max_working_bytes = kBudget;

  const std::string interlaced = dir.join("interlaced.png");
  ASSERT_TRUE(testing::write_blank_png(interlaced, 3000, 2000, PngColor::Rgba, 16, true));  // 48 MB
  const std::string plain = dir.join("plain.png");
  ASSERT_TRUE(testing::write_blank_png(plain, 4000, 3000, PngColor::Rgb, 8, false));  // 36 MB
  const auto read = [](const std::string& path) {
    // Stream buffer iterators pass every byte through unchanged; formatted extraction would skip
    // bytes that look like white space.
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  std::uint8_t* lossy = nullptr;
  const auto small = testing::photo_pixels(64, 48);
  const std::size_t lossy_size = WebPEncodeRGB(small.data(), 64, 48, 64 * 3, 80, &lossy);
  const std::vector<std::uint8_t> lossy_file(lossy, lossy + lossy_size);
  WebPFree(lossy);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    ImageFormat format;
    bool decodes;
  };
  // A screen of 11585 x 11585 is about 134 million pixels, or some 537 MB as RGBA, yet the GIF
  // draws just one of them. The WebP entry is really a 2 x 2 file with its stated size replaced,
  // and must be refused for size before its data is found not to match.
  const Case cases[] = {
      {"interlaced png", read(interlaced), ImageFormat::Png, true},
      {"png", read(plain), ImageFormat::Png, true},
      {"gif screen of 11585 x 11585", testing::make_gif_bomb(11585, 11585, 1, 1), ImageFormat::Gif, true},
      {"jpeg", testing::make_jpeg(4000, 3000, 3, testing::photo_pixels(4000, 3000)), ImageFormat::Jpeg, true},
      {"lossless webp header of 11585 x 11585",
       testing::with_webp_size(testing::make_webp_lossless(2, 2, std::vector<std::uint8_t>(16, 9)), 11585, 11585),
       ImageFormat::WebP, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_reduced(c.file, c.format, options);
    EXPECT_EQ(got.has_value(), c.decodes);
    if (!got) {
      EXPECT_EQ(got.error(), DecodeError::TooLarge);
    }
    // The result is still alive here, so a finished thumbnail must not keep any of the budget;
    // refused decodes have to return theirs as well.
    EXPECT_EQ(budget.in_use(), 0u);
  }
  // A lossy WebP claiming 11585 x 11585 costs rows, not the picture: it is
  // refused only as the damaged file it is.
  auto lossy_bomb = decode_reduced(testing::with_webp_size(lossy_file, 11585, 11585), ImageFormat::WebP, options);
  ASSERT_FALSE(lossy_bomb.has_value());
  EXPECT_EQ(lossy_bomb.error(), DecodeError::Corrupt);
}

// Cut short or with bytes changed anywhere, every kind of file the decoders
// read as they go (interlaced PNG, GIF, progressive JPEG, still and animated
// WebP) fails or decodes into the box, and gives its budget back: the
// sanitizer build checks that no mutant reads or writes out of bounds.
TEST(DecodeReduced, MutatedFilesFailOrDecodeWithinTheBox) {
  PngSpec png{300, 200, PngColor::Rgba, 8, true, {}, {}, {}};
  const auto px = rgba_pixels(300, 200, 9);
  png.samples.assign(px.begin(), px.end());
  const std::vector<std::uint8_t> progressive =
      testing::make_jpeg(160, 120, 3, testing::photo_pixels(160, 120), 90, true);
  testing::WebpFrame frame{40, 20, 100, 60, rgba_pixels(100, 60, 10)};
  const struct {
    const char* name;
    std::vector<std::uint8_t> file;
    ImageFormat format;
  } files[] = {
      {"interlaced png", testing::make_png(png), ImageFormat::Png},
      {"gif", testing::make_two_frame_gif(300, 200, 0), ImageFormat::Gif},
      {"progressive jpeg", progressive, ImageFormat::Jpeg},
      {"webp", testing::make_webp_lossless(300, 200, px), ImageFormat::WebP},
      {"animated webp", testing::make_animated_webp(300, 200, {frame, frame}), ImageFormat::WebP},
  };
  DecodeBudget budget(std::uint64_t{64} << 20);
  ReduceOptions options;
  options.budget = &budget;
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(decode_reduced(f.file, f.format, options).has_value());
    // A fixed seed, set again for each file, makes every run produce the same mutants, so a
    // failure can be reproduced from the file's name and the loop.
    std::uint32_t state = 99;
    for (int mutant = 0; mutant < 300; ++mutant) {
      std::vector<std::uint8_t> bytes = f.file;
      state = state * 1664525u + 1013904223u;
      if (mutant % 3 == 0) {
        // Every third mutant is cut short. The remainder is less than the size, so at least one
        // byte is lost and the result may be empty.
        bytes.resize(state % bytes.size());
      } else {
        // Other mutants get mutant % 4 + 1 byte changes: mutant 1 gets two, mutant 4 gets one. The
        // mask lies in 1..255 and is never zero, so each step really alters its byte, though a
        // later step may hit the same place again.
        for (int k = 0; k <= mutant % 4; ++k) {
          state = state * 1664525u + 1013904223u;
          bytes[state % bytes.size()] ^= static_cast<std::uint8_t>(1 + (state >> 24) % 255);
        }
      }
      auto got = decode_reduced(bytes, f.format, options);
      // Both outcomes are allowed, since some changes leave a decodable file. A picture that does
      // come back must fit the box and have a buffer that matches its own dimensions exactly.
      if (got) {
        EXPECT_LE(got->width, 96u);
        EXPECT_LE(got->height, 96u);
        EXPECT_EQ(got->pixels.size(), got->row_bytes() * got->height);
      }
      ASSERT_EQ(budget.in_use(), 0u);
    }
  }
}

TEST(DecodeBudget, ReservationsWaitForRoomAndRefuseWhatCouldNeverFit) {
  DecodeBudget budget(100);
  EXPECT_FALSE(budget.reserve(101, 1000).has_value());
  // The second argument caps a single request: 60 would fit into the empty budget of 100 but is
  // over its cap of 50, so it is refused at once and does not wait.
  EXPECT_FALSE(budget.reserve(60, 50).has_value());
  std::optional<DecodeBudget::Reservation> first = budget.reserve(70, 100);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(budget.in_use(), 70u);
  std::promise<void> started;
  // The async policy is needed to get a real second thread; a deferred task would run only inside
  // get, and wait_for would report deferred instead of timeout. The promise makes sure the thread
  // is running before the timed wait begins.
  auto waiting = std::async(std::launch::async, [&] {
    started.set_value();
    auto second = budget.reserve(40, 100);
    // Reads the use while the second reservation is still held, so the value returned is 40 if the
    // first one's 70 has been given back.
    return second.has_value() ? budget.in_use() : 0;
  });
  started.get_future().wait();
  // Until the first reservation ends the second cannot be granted.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Destroying the reservation returns its 70 and lets the waiting thread go on. This must come
  // before get, which would otherwise block for good because only 30 of the 40 wanted are free.
  first.reset();
  EXPECT_EQ(waiting.get(), 40u);
  // The second reservation ended with the task's scope, so the budget is empty again without an
  // explicit release.
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace korvane::files
