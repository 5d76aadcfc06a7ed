#include "files/image_decode.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <webp/encode.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "files/image_resize.h"
#include "support/image_files.h"

namespace korvane::files {
namespace {

using testing::PngColor;
using testing::PngSpec;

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
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  EXPECT_EQ(sniff_image_format(bytes("\x89PNG\r\n\x1a\n...."sv)), ImageFormat::Png);
  EXPECT_EQ(sniff_image_format(bytes("\xff\xd8\xff\xe0"sv)), ImageFormat::Jpeg);
  EXPECT_EQ(sniff_image_format(bytes("GIF89a"sv)), ImageFormat::Gif);
  EXPECT_EQ(sniff_image_format(bytes("GIF87a"sv)), ImageFormat::Gif);
  EXPECT_EQ(sniff_image_format(bytes("RIFF\x10\0\0\0WEBPVP8 "sv)), ImageFormat::WebP);
  EXPECT_EQ(sniff_image_format(bytes("RIFF\x10\0\0\0WAVE"sv)), std::nullopt);
  EXPECT_EQ(sniff_image_format(bytes("BM"sv)), std::nullopt);
  EXPECT_EQ(sniff_image_format(bytes(""sv)), std::nullopt);
}

// A uniform PNG of the given format, every pixel holding `pixel`.
PngSpec uniform_png(std::uint32_t w, std::uint32_t h, PngColor color, int depth,
                    std::vector<std::uint16_t> pixel, bool interlaced = false) {
  PngSpec spec{w, h, color, depth, interlaced, {}, {}, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) {
    spec.samples.insert(spec.samples.end(), pixel.begin(), pixel.end());
  }
  return spec;
}

TEST(DecodeReduced, PngKeepsItsPixelFormat) {
  struct Case {
    const char* name;
    PngSpec spec;
    ColorLayout layout;
    int depth;
    std::vector<std::uint16_t> want;  // the first output pixel
  };
  PngSpec palette = uniform_png(20, 10, PngColor::Palette, 8, {1});
  palette.palette = {0, 0, 0, 10, 20, 30};
  PngSpec palette_alpha = palette;
  palette_alpha.trns = {255, 77};
  PngSpec grey_trns = uniform_png(20, 10, PngColor::Grey, 8, {9});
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
    EXPECT_EQ((PixelSize{picture->width, picture->height}),
              fit_into_box(c.spec.width, c.spec.height, 96));
    for (std::size_t k = 0; k < c.want.size(); ++k) {
      const std::uint16_t got = c.depth == 16 ? sample16(*picture, k) : picture->pixels[k];
      if (c.want.back() == 0 && has_alpha(c.layout) && k + 1 < c.want.size()) continue;
      EXPECT_EQ(got, c.want[k]) << "sample " << k;
    }
  }
}

TEST(DecodeReduced, InterlacedAndPlainPngGiveTheSamePicture) {
  PngSpec spec{37, 23, PngColor::Rgb, 8, false, {}, {}, {}};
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
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    const int d = std::abs(a.pixels[i] - b.pixels[i]);
    total += d;
    worst = std::max(worst, d);
  }
  return {total / a.pixels.size(), worst};
}

TEST(DecodeReduced, ScaledJpegDecodingMatchesTheFullDecode) {
  struct Case {
    std::uint32_t width, height;
    int components;
  };
  // Decoded at 1/8, 1/4, 1/2 (twice), 1/8 in grey, and at full size.
  const Case cases[] = {{4000, 3000, 3}, {2000, 1500, 3}, {1000, 750, 3},
                        {1200, 900, 3},  {1000, 3000, 1}, {300, 200, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    std::vector<std::uint8_t> pixels = testing::photo_pixels(c.width, c.height);
    if (c.components == 1) {
      std::vector<std::uint8_t> grey;
      for (std::size_t i = 0; i < pixels.size(); i += 3) grey.push_back(pixels[i + 1]);
      pixels = std::move(grey);
    }
    const auto jpeg = testing::make_jpeg(c.width, c.height, c.components, pixels);
    ReduceOptions full;
    full.scaled_jpeg_decode = false;
    auto scaled = decode_reduced(jpeg, ImageFormat::Jpeg);
    auto reference = decode_reduced(jpeg, ImageFormat::Jpeg, full);
    ASSERT_TRUE(scaled.has_value());
    ASSERT_TRUE(reference.has_value());
    ASSERT_EQ((PixelSize{scaled->width, scaled->height}), fit_into_box(c.width, c.height, 96));
    ASSERT_EQ((PixelSize{reference->width, reference->height}),
              (PixelSize{scaled->width, scaled->height}));
    EXPECT_EQ(scaled->layout, c.components == 1 ? ColorLayout::Grey : ColorLayout::Rgb);
    const auto [mean, worst] = difference(*scaled, *reference);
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
  EXPECT_EQ((PixelSize{picture->width, picture->height}), (PixelSize{96, 48}));
  EXPECT_LE(picture->pixels[0], 3);
  EXPECT_GE(picture->pixels[1], 252);
  EXPECT_GE(picture->pixels[2], 252);
}

std::vector<std::uint8_t> make_gif(int width, int height, int transparent_index) {
  struct Sink {
    static int write(GifFileType* gif, const GifByteType* data, int n) {
      auto* out = static_cast<std::vector<std::uint8_t>*>(gif->UserData);
      out->insert(out->end(), data, data + n);
      return n;
    }
  };
  std::vector<std::uint8_t> out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, Sink::write, &error);
  GifColorType colours[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, width, height, 2, 0, map);
  for (int frame = 0; frame < 2; ++frame) {
    GraphicsControlBlock control{};
    control.TransparentColor = transparent_index;
    control.DelayTime = 10;
    GifByteType extension[4];
    const std::size_t length = EGifGCBToExtension(&control, extension);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension);
    EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr);
    std::vector<GifPixelType> line(static_cast<std::size_t>(width));
    for (int y = 0; y < height; ++y) {
      // Frame one: left half red, right half transparent; frame two: all blue.
      for (int x = 0; x < width; ++x) line[x] = frame == 0 ? (x < width / 2 ? 1 : 0) : 3;
      EGifPutLine(gif, line.data(), width);
    }
  }
  GifFreeMapObject(map);
  EGifCloseFile(gif, &error);
  return out;
}

TEST(DecodeReduced, GifGivesItsFirstFrameWithTransparency) {
  auto picture = decode_reduced(make_gif(40, 20, 0), ImageFormat::Gif);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->layout, ColorLayout::Rgba);
  EXPECT_EQ((PixelSize{picture->width, picture->height}), (PixelSize{96, 48}));
  const std::uint8_t* left = picture->pixels.data();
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
  const std::size_t lossless_size = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &lossless);
  std::uint8_t* lossy = nullptr;
  const std::size_t lossy_size = WebPEncodeRGB(rgb.data(), w, h, w * 3, 80, &lossy);
  ASSERT_GT(lossless_size, 0u);
  ASSERT_GT(lossy_size, 0u);
  auto with_alpha = decode_reduced({lossless, lossless_size}, ImageFormat::WebP);
  auto opaque = decode_reduced({lossy, lossy_size}, ImageFormat::WebP);
  WebPFree(lossless);
  WebPFree(lossy);
  ASSERT_TRUE(with_alpha.has_value());
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(with_alpha->layout, ColorLayout::Rgba);
  EXPECT_EQ(std::vector<std::uint8_t>(with_alpha->pixels.begin(), with_alpha->pixels.begin() + 4),
            (std::vector<std::uint8_t>{10, 200, 30, 90}));
  EXPECT_EQ(opaque->layout, ColorLayout::Rgb);
  EXPECT_EQ((PixelSize{opaque->width, opaque->height}), (PixelSize{96, 77}));
}

// Every format, cut short or emptied, fails cleanly; a header over the memory
// limit fails before any pixel is decoded.
TEST(DecodeReduced, DamagedInputsAndOversizedHeadersFail) {
  PngSpec spec = uniform_png(64, 48, PngColor::Rgb, 8, {1, 2, 3});
  const std::vector<std::vector<std::uint8_t>> files = {
      testing::make_png(spec),
      testing::make_jpeg(64, 48, 3, testing::photo_pixels(64, 48)),
      make_gif(64, 48, -1),
  };
  const ImageFormat formats[] = {ImageFormat::Png, ImageFormat::Jpeg, ImageFormat::Gif};
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(static_cast<int>(formats[i]));
    ASSERT_TRUE(decode_reduced(files[i], formats[i]).has_value());
    ReduceOptions tight;
    tight.max_decoded_bytes = 64 * 48 * 3 - 1;
    auto refused = decode_reduced(files[i], formats[i], tight);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), DecodeError::TooLarge);
    EXPECT_FALSE(decode_reduced({}, formats[i]).has_value());
    EXPECT_FALSE(decode_reduced({files[i].data(), 20}, formats[i]).has_value());
    if (formats[i] != ImageFormat::Jpeg) {
      // libjpeg pads a truncated scan with grey, as viewers do.
      EXPECT_FALSE(decode_reduced({files[i].data(), files[i].size() / 2}, formats[i]).has_value());
    }
    EXPECT_FALSE(decode_reduced(files[(i + 1) % files.size()], formats[i]).has_value());
  }
  // A PNG header announcing 20000 x 20000 RGBA (1.6 GB) is refused from the header alone.
  PngSpec tiny = uniform_png(1, 1, PngColor::Rgba, 8, {0, 0, 0, 0});
  std::vector<std::uint8_t> huge = testing::make_png(tiny);
  const std::uint8_t dims[8] = {0, 0, 0x4E, 0x20, 0, 0, 0x4E, 0x20};
  std::memcpy(huge.data() + 16, dims, 8);
  // The header's CRC no longer matches; libpng checks it, so fix it up.
  auto crc = [](const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
      c ^= p[i];
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
  };
  const std::uint32_t sum = crc(huge.data() + 12, 17);
  const std::uint8_t sum_bytes[4] = {
      static_cast<std::uint8_t>(sum >> 24), static_cast<std::uint8_t>(sum >> 16),
      static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum)};
  std::memcpy(huge.data() + 29, sum_bytes, 4);
  auto refused = decode_reduced(huge, ImageFormat::Png);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), DecodeError::TooLarge);
}

}  // namespace
}  // namespace korvane::files
