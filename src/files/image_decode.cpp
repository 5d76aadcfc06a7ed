#include "files/image_decode.h"

#include <gif_lib.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>
#include <vector>

#include "files/codec_frames.h"
#include "files/image_resize.h"
#include "platform/png_frames.h"

namespace korvane::files {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Rows asked of a decoder per call: few enough to stay in cache.
constexpr std::uint32_t kRowsPerRead = 16;

// How many times the thumbnail a scaled JPEG decode must still cover.
constexpr std::uint32_t kJpegOversample = 3;

// True when width x height x bytes_per_pixel stays within the limit, without
// overflowing on hostile headers.
bool fits_limit(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel,
                std::uint64_t limit) {
  if (width == 0 || height == 0) return false;
  return width <= limit / (height * bytes_per_pixel);
}

ColorLayout layout_for_channels(int channels) {
  switch (channels) {
    case 1:
      return ColorLayout::Grey;
    case 2:
      return ColorLayout::GreyAlpha;
    case 3:
      return ColorLayout::Rgb;
    default:
      return ColorLayout::Rgba;
  }
}

// Feeds a picture held whole in memory (rows `stride` bytes apart).
Raster reduce_buffer(const std::uint8_t* pixels, std::size_t stride, PixelSize in,
                     ColorLayout layout, int bit_depth, std::uint32_t box) {
  RowResampler resampler(in, fit_into_box(in.width, in.height, box), layout, bit_depth);
  for (std::uint32_t y = 0; y < in.height; ++y) resampler.push_row(pixels + stride * y);
  return resampler.finish();
}

// ---- PNG

struct PngReaderClose {
  void operator()(kv_png_reader* reader) const { kv_png_reader_close(reader); }
};

Result<Raster, DecodeError> reduce_png(Bytes bytes, const ReduceOptions& options) {
  std::unique_ptr<kv_png_reader, PngReaderClose> reader(
      kv_png_reader_open(bytes.data(), bytes.size()));
  if (!reader) return Unexpected{DecodeError::Corrupt};
  kv_png_info info{};
  if (!kv_png_read_info(reader.get(), &info)) return Unexpected{DecodeError::Corrupt};
  if (info.channels < 1 || info.channels > 4 || (info.bit_depth != 8 && info.bit_depth != 16)) {
    return Unexpected{DecodeError::Corrupt};
  }
  const ColorLayout layout = layout_for_channels(info.channels);
  const std::size_t pixel_bytes = static_cast<std::size_t>(info.channels) * (info.bit_depth / 8);
  if (!fits_limit(info.width, info.height, pixel_bytes, options.max_decoded_bytes)) {
    return Unexpected{DecodeError::TooLarge};
  }
  const PixelSize in{info.width, info.height};
  const std::size_t stride = pixel_bytes * info.width;

  if (info.interlaced) {
    // Adam7 rows are only final after the last pass: decode the whole picture.
    std::vector<std::uint8_t> pixels(stride * info.height);
    std::vector<std::uint8_t*> rows(info.height);
    for (std::uint32_t y = 0; y < info.height; ++y) rows[y] = pixels.data() + stride * y;
    if (!kv_png_read_image(reader.get(), rows.data())) return Unexpected{DecodeError::Corrupt};
    return reduce_buffer(pixels.data(), stride, in, layout, info.bit_depth, options.box);
  }

  RowResampler resampler(in, fit_into_box(in.width, in.height, options.box), layout,
                         info.bit_depth);
  std::vector<std::uint8_t> chunk(stride * kRowsPerRead);
  std::uint8_t* rows[kRowsPerRead];
  for (std::uint32_t k = 0; k < kRowsPerRead; ++k) rows[k] = chunk.data() + stride * k;
  for (std::uint32_t y = 0; y < info.height; y += kRowsPerRead) {
    const std::uint32_t n = std::min(kRowsPerRead, info.height - y);
    if (!kv_png_read_rows(reader.get(), rows, n)) return Unexpected{DecodeError::Corrupt};
    for (std::uint32_t k = 0; k < n; ++k) resampler.push_row(rows[k]);
  }
  return resampler.finish();
}

// ---- JPEG

struct JpegReaderClose {
  void operator()(kv_jpeg_reader* reader) const { kv_jpeg_reader_close(reader); }
};

inline std::uint8_t mul255(unsigned a, unsigned b) {
  return static_cast<std::uint8_t>((a * b + 127) / 255);
}

void cmyk_to_rgb(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width, bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
    // Adobe files store 255 - ink, which is already the light that remains.
    const unsigned c = inverted ? in[0] : 255u - in[0];
    const unsigned m = inverted ? in[1] : 255u - in[1];
    const unsigned y = inverted ? in[2] : 255u - in[2];
    const unsigned k = inverted ? in[3] : 255u - in[3];
    out[0] = mul255(c, k);
    out[1] = mul255(m, k);
    out[2] = mul255(y, k);
  }
}

Result<Raster, DecodeError> reduce_jpeg(Bytes bytes, const ReduceOptions& options) {
  std::unique_ptr<kv_jpeg_reader, JpegReaderClose> reader(
      kv_jpeg_reader_open(bytes.data(), bytes.size(), options.max_decoded_bytes));
  if (!reader) return Unexpected{DecodeError::Corrupt};
  kv_jpeg_info info{};
  if (!kv_jpeg_read_info(reader.get(), &info)) return Unexpected{DecodeError::Corrupt};
  if (!fits_limit(info.width, info.height, static_cast<std::uint64_t>(info.kind),
                  options.max_decoded_bytes)) {
    return Unexpected{DecodeError::TooLarge};
  }
  const PixelSize out = fit_into_box(info.width, info.height, options.box);

  // Decode at 1/8, 1/4 or 1/2 of the size when that still leaves the
  // resampler three times the thumbnail: the decoder then skips most of the
  // inverse transform, and the result stays within rounding of a full decode
  // followed by the same reduction. Closer to the thumbnail, or at the odd
  // scales, the DCT's own filter shows through the area average.
  int scale = 8;
  if (options.scaled_jpeg_decode) {
    for (int num : {1, 2, 4}) {
      std::uint32_t w = 0;
      std::uint32_t h = 0;
      if (!kv_jpeg_scaled_size(reader.get(), num, &w, &h)) return Unexpected{DecodeError::Corrupt};
      if (w >= std::uint64_t{kJpegOversample} * out.width &&
          h >= std::uint64_t{kJpegOversample} * out.height) {
        scale = num;
        break;
      }
    }
  }
  PixelSize in{};
  if (!kv_jpeg_start(reader.get(), scale, &in.width, &in.height) || in.width == 0 ||
      in.height == 0) {
    return Unexpected{DecodeError::Corrupt};
  }

  const bool cmyk = info.kind == KV_JPEG_CMYK;
  const ColorLayout layout = info.kind == KV_JPEG_GREY ? ColorLayout::Grey : ColorLayout::Rgb;
  const std::size_t stride = static_cast<std::size_t>(in.width) * info.kind;
  RowResampler resampler(in, out, layout, 8);
  std::vector<std::uint8_t> chunk(stride * kRowsPerRead);
  std::vector<std::uint8_t> rgb(cmyk ? static_cast<std::size_t>(in.width) * 3 : 0);
  std::uint8_t* rows[kRowsPerRead];
  for (std::uint32_t k = 0; k < kRowsPerRead; ++k) rows[k] = chunk.data() + stride * k;
  while (resampler.rows_pushed() < in.height) {
    std::uint32_t got = 0;
    if (!kv_jpeg_read_rows(reader.get(), rows, kRowsPerRead, &got) || got == 0) {
      return Unexpected{DecodeError::Corrupt};
    }
    for (std::uint32_t k = 0; k < got; ++k) {
      if (cmyk) {
        cmyk_to_rgb(rows[k], rgb.data(), in.width, info.adobe_inverted != 0);
        resampler.push_row(rgb.data());
      } else {
        resampler.push_row(rows[k]);
      }
    }
  }
  return resampler.finish();
}

// ---- GIF

struct GifSource {
  Bytes bytes;
  std::size_t offset = 0;
};

int read_gif_bytes(GifFileType* gif, GifByteType* out, int count) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  const std::size_t left = source->bytes.size() - source->offset;
  const std::size_t n = std::min(left, static_cast<std::size_t>(std::max(count, 0)));
  if (n > 0) std::memcpy(out, source->bytes.data() + source->offset, n);
  source->offset += n;
  return static_cast<int>(n);
}

struct GifClose {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

// The first frame placed on the logical screen, transparent elsewhere.
Result<Raster, DecodeError> reduce_gif(Bytes bytes, const ReduceOptions& options) {
  GifSource source{bytes};
  int error = 0;
  std::unique_ptr<GifFileType, GifClose> gif(DGifOpen(&source, read_gif_bytes, &error));
  if (!gif) return Unexpected{DecodeError::Corrupt};
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) != GIF_OK) return Unexpected{DecodeError::Corrupt};
    if (type == TERMINATE_RECORD_TYPE) return Unexpected{DecodeError::Corrupt};
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) != GIF_OK) {
        return Unexpected{DecodeError::Corrupt};
      }
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
        GraphicsControlBlock control{};
        if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) {
          transparent = control.TransparentColor;
        }
      }
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &block) != GIF_OK) {
          return Unexpected{DecodeError::Corrupt};
        }
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) != GIF_OK) return Unexpected{DecodeError::Corrupt};
    break;
  }

  const GifImageDesc& frame = gif->Image;
  const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  if (colours == nullptr || frame.Width <= 0 || frame.Height <= 0) {
    return Unexpected{DecodeError::Corrupt};
  }
  std::uint32_t width = gif->SWidth > 0 ? static_cast<std::uint32_t>(gif->SWidth) : 0;
  std::uint32_t height = gif->SHeight > 0 ? static_cast<std::uint32_t>(gif->SHeight) : 0;
  if (width == 0 || height == 0) {
    // No usable screen size: the frame's own extent stands for it.
    width = static_cast<std::uint32_t>(frame.Left + frame.Width);
    height = static_cast<std::uint32_t>(frame.Top + frame.Height);
  }
  if (!fits_limit(width, height, 4, options.max_decoded_bytes)) {
    return Unexpected{DecodeError::TooLarge};
  }
  std::vector<std::uint8_t> canvas(static_cast<std::size_t>(width) * height * 4, 0);
  std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));

  auto draw_line = [&](std::uint32_t row) {
    const std::int64_t y = static_cast<std::int64_t>(frame.Top) + row;
    if (y < 0 || y >= height) return;
    std::uint8_t* out = canvas.data() + static_cast<std::size_t>(y) * width * 4;
    for (int x = 0; x < frame.Width; ++x) {
      const std::int64_t cx = static_cast<std::int64_t>(frame.Left) + x;
      if (cx < 0 || cx >= width) continue;
      const int index = line[static_cast<std::size_t>(x)];
      if (index == transparent || index >= colours->ColorCount) continue;
      const GifColorType& colour = colours->Colors[index];
      std::uint8_t* px = out + cx * 4;
      px[0] = colour.Red;
      px[1] = colour.Green;
      px[2] = colour.Blue;
      px[3] = 255;
    }
  };
  const auto frame_height = static_cast<std::uint32_t>(frame.Height);
  if (frame.Interlace) {
    static constexpr std::uint32_t kStart[] = {0, 4, 2, 1};
    static constexpr std::uint32_t kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (std::uint32_t row = kStart[pass]; row < frame_height; row += kStep[pass]) {
        if (DGifGetLine(gif.get(), line.data(), frame.Width) != GIF_OK) {
          return Unexpected{DecodeError::Corrupt};
        }
        draw_line(row);
      }
    }
  } else {
    for (std::uint32_t row = 0; row < frame_height; ++row) {
      if (DGifGetLine(gif.get(), line.data(), frame.Width) != GIF_OK) {
        return Unexpected{DecodeError::Corrupt};
      }
      draw_line(row);
    }
  }
  return reduce_buffer(canvas.data(), static_cast<std::size_t>(width) * 4, {width, height},
                       ColorLayout::Rgba, 8, options.box);
}

// ---- WebP

struct AnimDecoderDelete {
  void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

Result<Raster, DecodeError> reduce_webp(Bytes bytes, const ReduceOptions& options) {
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
    return Unexpected{DecodeError::Corrupt};
  }
  const auto width = static_cast<std::uint32_t>(std::max(features.width, 0));
  const auto height = static_cast<std::uint32_t>(std::max(features.height, 0));

  if (features.has_animation) {
    // The animation decoder keeps the current and the previous canvas.
    if (!fits_limit(width, height, 8, options.max_decoded_bytes)) {
      return Unexpected{DecodeError::TooLarge};
    }
    WebPAnimDecoderOptions anim_options;
    if (!WebPAnimDecoderOptionsInit(&anim_options)) return Unexpected{DecodeError::Corrupt};
    anim_options.color_mode = MODE_RGBA;
    anim_options.use_threads = 0;
    WebPData data{bytes.data(), bytes.size()};
    std::unique_ptr<WebPAnimDecoder, AnimDecoderDelete> decoder(
        WebPAnimDecoderNew(&data, &anim_options));
    if (!decoder) return Unexpected{DecodeError::Corrupt};
    WebPAnimInfo info{};
    if (!WebPAnimDecoderGetInfo(decoder.get(), &info) || info.canvas_width == 0 ||
        info.canvas_height == 0) {
      return Unexpected{DecodeError::Corrupt};
    }
    if (!fits_limit(info.canvas_width, info.canvas_height, 8, options.max_decoded_bytes)) {
      return Unexpected{DecodeError::TooLarge};
    }
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp) || canvas == nullptr) {
      return Unexpected{DecodeError::Corrupt};
    }
    return reduce_buffer(canvas, static_cast<std::size_t>(info.canvas_width) * 4,
                         {info.canvas_width, info.canvas_height}, ColorLayout::Rgba, 8,
                         options.box);
  }

  const int channels = features.has_alpha ? 4 : 3;
  if (!fits_limit(width, height, static_cast<std::uint64_t>(channels), options.max_decoded_bytes)) {
    return Unexpected{DecodeError::TooLarge};
  }
  const std::size_t stride = static_cast<std::size_t>(width) * channels;
  std::vector<std::uint8_t> pixels(stride * height);
  const std::uint8_t* decoded = features.has_alpha
                                    ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), pixels.data(),
                                                         pixels.size(), static_cast<int>(stride))
                                    : WebPDecodeRGBInto(bytes.data(), bytes.size(), pixels.data(),
                                                        pixels.size(), static_cast<int>(stride));
  if (decoded == nullptr) return Unexpected{DecodeError::Corrupt};
  return reduce_buffer(pixels.data(), stride, {width, height},
                       features.has_alpha ? ColorLayout::Rgba : ColorLayout::Rgb, 8, options.box);
}

}  // namespace

std::optional<ImageFormat> format_from_extension(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.size() < 3 || ext.size() > 4) return std::nullopt;
  char lower[4];
  for (std::size_t i = 0; i < ext.size(); ++i) {
    const char c = ext[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view e(lower, ext.size());
  if (e == "png") return ImageFormat::Png;
  if (e == "jpg" || e == "jpeg") return ImageFormat::Jpeg;
  if (e == "gif") return ImageFormat::Gif;
  if (e == "webp") return ImageFormat::WebP;
  return std::nullopt;
}

std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> head) {
  auto starts = [&](std::initializer_list<std::uint8_t> magic, std::size_t at = 0) {
    if (head.size() < at + magic.size()) return false;
    return std::equal(magic.begin(), magic.end(), head.begin() + static_cast<std::ptrdiff_t>(at));
  };
  if (starts({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'})) return ImageFormat::Png;
  if (starts({0xFF, 0xD8, 0xFF})) return ImageFormat::Jpeg;
  if (starts({'G', 'I', 'F', '8', '7', 'a'}) || starts({'G', 'I', 'F', '8', '9', 'a'})) {
    return ImageFormat::Gif;
  }
  if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8)) return ImageFormat::WebP;
  return std::nullopt;
}

Result<Raster, DecodeError> decode_reduced(std::span<const std::uint8_t> bytes, ImageFormat format,
                                           const ReduceOptions& options) {
  switch (format) {
    case ImageFormat::Png:
      return reduce_png(bytes, options);
    case ImageFormat::Jpeg:
      return reduce_jpeg(bytes, options);
    case ImageFormat::Gif:
      return reduce_gif(bytes, options);
    case ImageFormat::WebP:
      return reduce_webp(bytes, options);
  }
  return Unexpected{DecodeError::Corrupt};
}

}  // namespace korvane::files
