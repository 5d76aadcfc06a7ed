#include "files/image_decode.h"

#include <gif_lib.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cmath>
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

// ---- Memory

// Room for what a codec allocates beyond the buffers counted below: its
// tables, zlib's window, the chunks read before the picture.
constexpr std::uint64_t kCodecOverhead = std::uint64_t{2} << 20;

// What a decode holds, reserved before it allocates; refused past the
// options' bound. A null budget (tests comparing paths) reserves nothing.
struct Held {
  std::optional<DecodeBudget::Reservation> reservation;
};

Result<Held, DecodeError> hold(std::uint64_t bytes, const ReduceOptions& options) {
  if (bytes > options.max_working_bytes) return Unexpected{DecodeError::TooLarge};
  if (options.budget == nullptr) return Held{};
  Held held{options.budget->reserve(bytes, options.max_working_bytes)};
  if (!held.reservation) return Unexpected{DecodeError::TooLarge};
  return held;
}

class MemorySource final : public PictureSource {
 public:
  explicit MemorySource(Bytes bytes) : bytes_(bytes) {}
  std::size_t read(std::uint8_t* out, std::size_t count) override {
    const std::size_t n = std::min(count, bytes_.size() - offset_);
    if (n > 0) std::memcpy(out, bytes_.data() + offset_, n);
    offset_ += n;
    return n;
  }
  std::optional<Bytes> rest_in_memory() override { return bytes_.subspan(offset_); }

 private:
  Bytes bytes_;
  std::size_t offset_ = 0;
};

std::size_t read_source(void* context, std::uint8_t* out, std::size_t count) {
  return static_cast<PictureSource*>(context)->read(out, count);
}

// ---- PNG

struct PngReaderClose {
  void operator()(kv_png_reader* reader) const { kv_png_reader_close(reader); }
};

// Adam7: where each pass starts and how far apart its pixels are.
constexpr std::uint32_t kPassRow[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr std::uint32_t kPassRowStep[7] = {8, 8, 8, 4, 4, 2, 2};
constexpr std::uint32_t kPassColumn[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr std::uint32_t kPassColumnStep[7] = {8, 8, 4, 4, 2, 2, 1};

// How many times the thumbnail an interlaced picture's first passes must
// still cover, each way, to stand for the whole picture.
constexpr std::uint32_t kPassOversample = 8;

// Interlaced pictures up to this size are decoded whole, as the plain rows
// would give them; larger ones pass by pass.
constexpr std::uint64_t kWholeInterlacedBytes = std::uint64_t{1} << 20;

Result<Raster, DecodeError> reduce_png(PictureSource& source, const ReduceOptions& options) {
  std::unique_ptr<kv_png_reader, PngReaderClose> reader(kv_png_reader_open_stream(read_source, &source));
  if (!reader) return Unexpected{DecodeError::Corrupt};
  kv_png_info info{};
  if (!kv_png_read_info_by_pass(reader.get(), &info)) return Unexpected{DecodeError::Corrupt};
  if (info.channels < 1 || info.channels > 4 || (info.bit_depth != 8 && info.bit_depth != 16)) {
    return Unexpected{DecodeError::Corrupt};
  }
  const ColorLayout layout = layout_for_channels(info.channels);
  const std::size_t pixel_bytes = static_cast<std::size_t>(info.channels) * (info.bit_depth / 8);
  if (!fits_limit(info.width, info.height, pixel_bytes, options.max_decoded_bytes)) {
    return Unexpected{DecodeError::TooLarge};
  }
  const PixelSize in{info.width, info.height};
  const PixelSize out = fit_into_box(in.width, in.height, options.box);
  const std::size_t stride = pixel_bytes * info.width;
  // libpng's current and previous rows, at most as wide as ours.
  const std::uint64_t codec = 2 * (std::uint64_t{stride} + 16) + kCodecOverhead;
  const std::uint64_t whole = std::uint64_t{stride} * info.height;

  if (info.interlaced && whole <= kWholeInterlacedBytes) {
    const Held held = KV_TRY(hold(codec + whole * 2 + row_resampler_bytes(in, out, layout), options));
    // Each pass's rows are spread onto the picture's rows, as libpng would.
    std::vector<std::uint8_t> pixels(whole);
    std::vector<std::uint8_t> row(stride);
    std::uint8_t* rows[1] = {row.data()};
    for (int pass = 0; pass < 7; ++pass) {
      if (info.width <= kPassColumn[pass] || info.height <= kPassRow[pass]) continue;
      const std::uint32_t columns = (info.width - kPassColumn[pass] + kPassColumnStep[pass] - 1) / kPassColumnStep[pass];
      for (std::uint32_t y = kPassRow[pass]; y < info.height; y += kPassRowStep[pass]) {
        if (!kv_png_read_rows(reader.get(), rows, 1)) return Unexpected{DecodeError::Corrupt};
        for (std::uint32_t i = 0; i < columns; ++i) {
          const std::size_t x = kPassColumn[pass] + static_cast<std::size_t>(i) * kPassColumnStep[pass];
          std::memcpy(pixels.data() + stride * y + x * pixel_bytes, row.data() + i * pixel_bytes, pixel_bytes);
        }
      }
    }
    return reduce_buffer(pixels.data(), stride, in, layout, info.bit_depth, options.box);
  }

  if (info.interlaced) {
    // The first passes hold every 8th, 4th or 2nd pixel both ways, and come
    // first in the file: a picture far larger than the thumbnail is reduced
    // from that grid alone and the rest is never inflated. That bounds the
    // time of a picture that is mostly repetition; the price is that the
    // grid samples rather than averages what lies between its points.
    std::uint32_t grid = 1;
    for (std::uint32_t g : {8u, 4u, 2u}) {
      if ((info.width + g - 1) / g >= std::uint64_t{kPassOversample} * out.width &&
          (info.height + g - 1) / g >= std::uint64_t{kPassOversample} * out.height) {
        grid = g;
        break;
      }
    }
    const int passes = grid == 8 ? 1 : grid == 4 ? 3 : grid == 2 ? 5 : 7;
    const PixelSize sampled{(info.width + grid - 1) / grid, (info.height + grid - 1) / grid};
    const Held held = KV_TRY(hold(codec + stride + scattered_resampler_bytes(sampled, out, layout), options));
    ScatteredResampler resampler(sampled, out, layout, info.bit_depth);
    std::vector<std::uint8_t> row(stride);
    std::uint8_t* rows[1] = {row.data()};
    for (int pass = 0; pass < passes; ++pass) {
      if (info.width <= kPassColumn[pass] || info.height <= kPassRow[pass]) continue;
      const std::uint32_t columns = (info.width - kPassColumn[pass] + kPassColumnStep[pass] - 1) / kPassColumnStep[pass];
      for (std::uint32_t y = kPassRow[pass]; y < info.height; y += kPassRowStep[pass]) {
        if (!kv_png_read_rows(reader.get(), rows, 1)) return Unexpected{DecodeError::Corrupt};
        resampler.add_pixels(y / grid, kPassColumn[pass] / grid, kPassColumnStep[pass] / grid, columns, row.data());
      }
    }
    return resampler.finish();
  }

  const Held held = KV_TRY(hold(codec + stride * kRowsPerRead + row_resampler_bytes(in, out, layout), options));
  RowResampler resampler(in, out, layout, info.bit_depth);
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

Result<Raster, DecodeError> reduce_jpeg(PictureSource& source, const ReduceOptions& options) {
  std::unique_ptr<kv_jpeg_reader, JpegReaderClose> reader(
      kv_jpeg_reader_open_stream(read_source, &source, kCodecOverhead));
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
  std::uint32_t scaled_width = 0;
  std::uint32_t scaled_height = 0;
  if (!kv_jpeg_scaled_size(reader.get(), scale, &scaled_width, &scaled_height) || scaled_width == 0 ||
      scaled_height == 0) {
    return Unexpected{DecodeError::Corrupt};
  }
  // A progressive file keeps all its coefficients; any file keeps rows of
  // blocks across its full width while it decodes them.
  const std::uint64_t codec = info.coefficient_bytes + std::uint64_t{info.width} * 64 * info.kind + kCodecOverhead;
  const PixelSize scaled{scaled_width, scaled_height};
  const ColorLayout layout = info.kind == KV_JPEG_GREY ? ColorLayout::Grey : ColorLayout::Rgb;
  const std::uint64_t ours = std::uint64_t{scaled_width} * info.kind * (kRowsPerRead + 1) +
                             row_resampler_bytes(scaled, out, layout);
  const Held held = KV_TRY(hold(codec + ours, options));
  kv_jpeg_set_max_memory(reader.get(), codec);

  PixelSize in{};
  if (!kv_jpeg_start(reader.get(), scale, &in.width, &in.height) || in.width == 0 ||
      in.height == 0) {
    return Unexpected{DecodeError::Corrupt};
  }

  const bool cmyk = info.kind == KV_JPEG_CMYK;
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

int read_gif_bytes(GifFileType* gif, GifByteType* out, int count) {
  auto* source = static_cast<PictureSource*>(gif->UserData);
  return static_cast<int>(source->read(out, static_cast<std::size_t>(std::max(count, 0))));
}

struct GifClose {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

// The first frame placed on the logical screen, transparent elsewhere. The
// screen is never held: the frame's rows are spread onto the reduction as
// they are read, and what lies outside it costs nothing.
Result<Raster, DecodeError> reduce_gif(PictureSource& source, const ReduceOptions& options) {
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
  const PixelSize in{width, height};
  const PixelSize out = fit_into_box(width, height, options.box);
  // The columns of the frame that fall on the screen.
  const std::int64_t left = std::max<std::int64_t>(frame.Left, 0);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{frame.Left} + frame.Width, width);
  const Held held = KV_TRY(hold(std::uint64_t(frame.Width) * 17 + kCodecOverhead +
                                    scattered_resampler_bytes(in, out, ColorLayout::Rgba),
                                options));
  ScatteredResampler resampler(in, out, ColorLayout::Rgba, 8);
  std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
  // Each index's colour as the resampler weighs it: times its alpha, and
  // all zeros for the transparent index and those past the colour table.
  float palette[256 * 4] = {};
  for (int index = 0; index < std::min(colours->ColorCount, 256); ++index) {
    if (index == transparent) continue;
    const GifColorType& colour = colours->Colors[index];
    float* entry = palette + 4 * index;
    entry[0] = colour.Red * 255.0f;
    entry[1] = colour.Green * 255.0f;
    entry[2] = colour.Blue * 255.0f;
    entry[3] = 255.0f;
  }

  auto draw_line = [&](std::uint32_t row) {
    const std::int64_t y = static_cast<std::int64_t>(frame.Top) + row;
    if (y < 0 || y >= height || right <= left) return;
    resampler.add_indexed_pixels(static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(left),
                                 static_cast<std::uint32_t>(right - left), line.data() + (left - frame.Left),
                                 palette);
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
  return resampler.finish();
}

// ---- WebP

struct DemuxDelete {
  void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};

struct DecBufferFree {
  void operator()(WebPDecBuffer* buffer) const { WebPFreeDecBuffer(buffer); }
};

// How far a WebP picture is scaled down as libwebp decodes it: like JPEG,
// to three times the thumbnail, never up.
double webp_scale(std::uint32_t width, std::uint32_t height, PixelSize out) {
  const double s = std::max(static_cast<double>(kJpegOversample) * out.width / width,
                            static_cast<double>(kJpegOversample) * out.height / height);
  return std::min(1.0, s);
}

std::uint32_t scaled_side(std::uint32_t side, double scale) {
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(side * scale)));
}

// What libwebp holds to decode one picture of this kind: a lossless one its
// whole picture (its references reach anywhere before), an alpha plane the
// whole plane twice, a lossy one rows of macroblocks across.
std::uint64_t webp_codec_bytes(const WebPBitstreamFeatures& features) {
  const std::uint64_t w = static_cast<std::uint64_t>(std::max(features.width, 0));
  const std::uint64_t h = static_cast<std::uint64_t>(std::max(features.height, 0));
  std::uint64_t bytes = w * 96 + kCodecOverhead;
  if (features.format != 1) bytes += w * h * 4;                          // lossless, or not yet known
  if (features.format != 2 && features.has_alpha) bytes += w * h * 2;  // a separate alpha plane
  return bytes;
}

// Decodes one still bitstream (a file, or one frame of an animation) scaled
// to `size`, in RGBA or RGB, into memory libwebp allocates.
bool decode_webp_scaled(Bytes data, PixelSize size, bool alpha, WebPDecBuffer* output) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return false;
  config.options.use_threads = 0;
  // Asked for its own size, the rescaler would still round the colours it carries.
  WebPBitstreamFeatures own{};
  config.options.use_scaling = WebPGetFeatures(data.data(), data.size(), &own) != VP8_STATUS_OK ||
                               static_cast<std::uint32_t>(own.width) != size.width ||
                               static_cast<std::uint32_t>(own.height) != size.height;
  config.options.scaled_width = static_cast<int>(size.width);
  config.options.scaled_height = static_cast<int>(size.height);
  config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
  if (WebPDecode(data.data(), data.size(), &config) != VP8_STATUS_OK) {
    WebPFreeDecBuffer(&config.output);
    return false;
  }
  *output = config.output;
  return true;
}

Result<Raster, DecodeError> reduce_webp(PictureSource& source, std::uint64_t size, const ReduceOptions& options) {
  if (size > options.max_held_bytes) return Unexpected{DecodeError::TooLarge};
  // The headers say what the decode will hold, before the file is read whole.
  std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(size, 64 * 1024)));
  head.resize(source.read(head.data(), head.size()));
  WebPBitstreamFeatures features{};
  const VP8StatusCode status = WebPGetFeatures(head.data(), head.size(), &features);
  if (status == VP8_STATUS_NOT_ENOUGH_DATA && head.size() >= 30 &&
      std::memcmp(head.data() + 12, "VP8X", 4) == 0) {
    // Chunks before the picture data run past the head: the extended
    // header's canvas stands for the picture, at the worst it may cost.
    features = {};
    features.width = 1 + (head[24] | head[25] << 8 | head[26] << 16);
    features.height = 1 + (head[27] | head[28] << 8 | head[29] << 16);
    features.has_alpha = 1;
    features.has_animation = (head[20] & 0x02) != 0;
    features.format = 0;
  } else if (status != VP8_STATUS_OK) {
    return Unexpected{DecodeError::Corrupt};
  }
  const auto width = static_cast<std::uint32_t>(std::max(features.width, 0));
  const auto height = static_cast<std::uint32_t>(std::max(features.height, 0));
  const int channels = features.has_alpha || features.has_animation ? 4 : 3;
  if (!fits_limit(width, height, static_cast<std::uint64_t>(channels), options.max_decoded_bytes)) {
    return Unexpected{DecodeError::TooLarge};
  }
  const PixelSize out = fit_into_box(width, height, options.box);
  const double scale = webp_scale(width, height, out);
  const PixelSize scaled{scaled_side(width, scale), scaled_side(height, scale)};
  const ColorLayout layout = channels == 4 ? ColorLayout::Rgba : ColorLayout::Rgb;
  // An animation costs what its first frame does as a still picture, when
  // the head holds that frame's headers; otherwise a frame may be the whole
  // canvas, lossless.
  WebPBitstreamFeatures worst = features;
  if (features.has_animation) {
    worst.format = 0;
    worst.has_alpha = 1;
    WebPData partial{head.data(), head.size()};
    WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
    std::unique_ptr<WebPDemuxer, DemuxDelete> peek(WebPDemuxPartial(&partial, &state));
    WebPIterator first{};
    if (peek && WebPDemuxGetFrame(peek.get(), 1, &first)) {
      WebPBitstreamFeatures frame{};
      if (WebPGetFeatures(first.fragment.bytes, first.fragment.size, &frame) == VP8_STATUS_OK &&
          frame.width == first.width && frame.height == first.height) {
        worst = frame;
      }
      WebPDemuxReleaseIterator(&first);
    }
  }
  const std::uint64_t scaled_bytes = std::uint64_t{scaled.width} * scaled.height * 4;
  const std::uint64_t held_file = source.rest_in_memory() ? 0 : size;
  const Held held = KV_TRY(hold(held_file + webp_codec_bytes(worst) + scaled_bytes * 2 +
                                    row_resampler_bytes(scaled, out, layout),
                                options));

  std::vector<std::uint8_t> whole;
  Bytes data;
  if (std::optional<Bytes> in_memory = source.rest_in_memory()) {
    // The head came from the same memory, just before.
    data = Bytes(in_memory->data() - head.size(), in_memory->size() + head.size());
  } else {
    const std::size_t got = head.size();
    whole = std::move(head);
    whole.resize(static_cast<std::size_t>(size));
    if (source.read(whole.data() + got, whole.size() - got) != whole.size() - got) {
      return Unexpected{DecodeError::Corrupt};
    }
    data = whole;
  }

  WebPDecBuffer decoded{};
  std::unique_ptr<WebPDecBuffer, DecBufferFree> owned;
  if (!features.has_animation) {
    if (!decode_webp_scaled(data, scaled, channels == 4, &decoded)) return Unexpected{DecodeError::Corrupt};
    owned.reset(&decoded);
    return reduce_buffer(decoded.u.RGBA.rgba, static_cast<std::size_t>(decoded.u.RGBA.stride), scaled, layout, 8,
                         options.box);
  }

  // The first frame on a transparent canvas, as an animation starts; the
  // frame and its place scaled as the canvas is.
  WebPData webp{data.data(), data.size()};
  std::unique_ptr<WebPDemuxer, DemuxDelete> demux(WebPDemux(&webp));
  if (!demux) return Unexpected{DecodeError::Corrupt};
  const std::uint32_t canvas_width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
  const std::uint32_t canvas_height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
  if (canvas_width != width || canvas_height != height) return Unexpected{DecodeError::Corrupt};
  WebPIterator frame{};
  if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return Unexpected{DecodeError::Corrupt};
  struct IteratorRelease {
    WebPIterator* it;
    ~IteratorRelease() { WebPDemuxReleaseIterator(it); }
  } release{&frame};
  if (frame.width <= 0 || frame.height <= 0 || frame.x_offset < 0 || frame.y_offset < 0 ||
      std::uint64_t(frame.width) * frame.height > std::uint64_t(std::max(worst.width, 0)) * std::max(worst.height, 0) ||
      static_cast<std::uint64_t>(frame.x_offset) + frame.width > width ||
      static_cast<std::uint64_t>(frame.y_offset) + frame.height > height) {
    return Unexpected{DecodeError::Corrupt};
  }
  // Each edge rounded to the scaled canvas, so that the frame's edges move
  // by at most half a scaled pixel (a sixth of a thumbnail pixel).
  auto edge = [&](std::int64_t at, std::uint32_t limit) {
    return std::min<std::uint32_t>(limit, static_cast<std::uint32_t>(std::llround(static_cast<double>(at) * scale)));
  };
  const std::uint32_t x0 = std::min(edge(frame.x_offset, scaled.width), scaled.width - 1);
  const std::uint32_t y0 = std::min(edge(frame.y_offset, scaled.height), scaled.height - 1);
  const PixelSize frame_size{
      std::max(x0 + 1, edge(std::int64_t{frame.x_offset} + frame.width, scaled.width)) - x0,
      std::max(y0 + 1, edge(std::int64_t{frame.y_offset} + frame.height, scaled.height)) - y0};
  if (!decode_webp_scaled({frame.fragment.bytes, frame.fragment.size}, frame_size, true, &decoded)) {
    return Unexpected{DecodeError::Corrupt};
  }
  owned.reset(&decoded);
  const std::size_t canvas_stride = static_cast<std::size_t>(scaled.width) * 4;
  std::vector<std::uint8_t> canvas(canvas_stride * scaled.height, 0);
  for (std::uint32_t y = 0; y < frame_size.height; ++y) {
    std::memcpy(canvas.data() + canvas_stride * (y0 + y) + std::size_t{x0} * 4,
                decoded.u.RGBA.rgba + static_cast<std::size_t>(decoded.u.RGBA.stride) * y,
                std::size_t{frame_size.width} * 4);
  }
  return reduce_buffer(canvas.data(), canvas_stride, scaled, ColorLayout::Rgba, 8, options.box);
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

Result<Raster, DecodeError> decode_reduced(PictureSource& source, std::uint64_t size, ImageFormat format,
                                           const ReduceOptions& options) {
  switch (format) {
    case ImageFormat::Png:
      return reduce_png(source, options);
    case ImageFormat::Jpeg:
      return reduce_jpeg(source, options);
    case ImageFormat::Gif:
      return reduce_gif(source, options);
    case ImageFormat::WebP:
      return reduce_webp(source, size, options);
  }
  return Unexpected{DecodeError::Corrupt};
}

Result<Raster, DecodeError> decode_reduced(std::span<const std::uint8_t> bytes, ImageFormat format,
                                           const ReduceOptions& options) {
  MemorySource source(bytes);
  return decode_reduced(source, bytes.size(), format, options);
}

}  // namespace korvane::files
