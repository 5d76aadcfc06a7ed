/*
 * Builds small PNG, APNG, JPEG, GIF and WebP files in memory for tests, and reads simple PNGs back
 * into samples. PNG output goes from packed rows through zlib into length-and-checksum chunks, and
 * the text and animation helpers splice chunks into or out of such finished files. JPEG, still
 * WebP and most GIF data come from the format libraries, while the WebP animation container and
 * one GIF are written byte by byte. A separate writer streams a blank PNG to disk, so that its
 * size is not bound by memory. Encoding failures in zlib or WebP throw; the readers answer an
 * empty optional instead.
 */
#include "support/image_files.h"

#include <algorithm>
#include <cmath>
#include <cstdio>  // before jpeglib.h, which needs FILE
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <gif_lib.h>
#include <gio/gio.h>
#include <jpeglib.h>
#include <webp/encode.h>

#include <fstream>

#include "core/base64.h"

namespace korvane::testing {
namespace {

// zlib streams through GIO's converters: GIO carries zlib, the build does not
// link it directly.
std::optional<std::vector<std::uint8_t>> convert(GConverter* converter,
                                                 const std::vector<std::uint8_t>& in) {
  // Output is collected in pieces of at most 64 KiB until the converter reports the end of the
  // stream. Input left after that end is ignored, and a truncated stream is an error, since the
  // converter is told that no more input follows.
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buffer(1 << 16);
  std::size_t at = 0;
  for (;;) {
    gsize read = 0;
    gsize written = 0;
    GError* error = nullptr;
    const GConverterResult result =
        g_converter_convert(converter, in.data() + at, in.size() - at, buffer.data(), buffer.size(),
                            G_CONVERTER_INPUT_AT_END, &read, &written, &error);
    if (result == G_CONVERTER_ERROR) {
      g_error_free(error);
      return std::nullopt;
    }
    at += read;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(written));
    if (result == G_CONVERTER_FINISHED) return out;
  }
}

std::vector<std::uint8_t> zlib_compress(const std::vector<std::uint8_t>& in) {
  GZlibCompressor* z = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_ZLIB, 6);
  auto out = convert(G_CONVERTER(z), in);
  g_object_unref(z);
  if (!out) throw std::runtime_error("zlib compression failed");
  return *out;
}

std::optional<std::vector<std::uint8_t>> zlib_decompress(const std::vector<std::uint8_t>& in) {
  GZlibDecompressor* z = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_ZLIB);
  auto out = convert(G_CONVERTER(z), in);
  g_object_unref(z);
  return out;
}

// The bitwise CRC-32 that PNG uses. The mask `0u - (crc & 1u)` is all ones when the low bit is set
// and zero otherwise, so the polynomial is applied without a branch.
std::uint32_t crc32_of(const std::uint8_t* p, std::size_t n) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// PNG stores its integers with the highest byte first, unlike the RIFF helper further down.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

void chunk(std::vector<std::uint8_t>& out, const char* type,
           const std::vector<std::uint8_t>& body) {
  put32(out, static_cast<std::uint32_t>(body.size()));
  // The checksum covers the type and the body but not the length, so the start is noted after the
  // length has been written.
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  put32(out, crc32_of(out.data() + start, out.size() - start));
}

// Packs the samples of pixels [x0, x0 + step, ...) of one row, filter type 0.
void pack_row(const PngSpec& spec, std::uint32_t y, std::uint32_t x0, std::uint32_t step,
              std::vector<std::uint8_t>& out) {
  // With step 1 this packs a whole row; with a larger step, the columns of one interlace pass.
  // Samples are read row by row with the channels of a pixel side by side, so `spec.samples` must
  // hold width * height * channels values.
  const int channels = png_channels(spec.color);
  out.push_back(0);
  std::uint32_t bits = 0;
  int filled = 0;
  for (std::uint32_t x = x0; x < spec.width; x += step) {
    for (int c = 0; c < channels; ++c) {
      const std::uint16_t v =
          spec.samples[(static_cast<std::size_t>(y) * spec.width + x) * channels + c];
      if (spec.bit_depth == 16) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
      } else if (spec.bit_depth == 8) {
        out.push_back(static_cast<std::uint8_t>(v));
      } else {
        // Samples under 8 bits are packed from the high end of the byte. Depths 1, 2 and 4 divide
        // 8, so a byte fills up exactly. The value is not masked, so it must fit the depth or it
        // spills into its neighbours.
        bits = (bits << spec.bit_depth) | v;
        filled += spec.bit_depth;
        if (filled == 8) {
          out.push_back(static_cast<std::uint8_t>(bits));
          bits = 0;
          filled = 0;
        }
      }
    }
  }
  // Pads the last byte with zero bits on the right: three 4-bit samples 0xA, 0xB, 0xC become 0xAB,
  // 0xC0. Each row starts on a new byte, as PNG requires.
  if (filled > 0) out.push_back(static_cast<std::uint8_t>(bits << (8 - filled)));
}

// Picks the neighbour closest to a + b - c, with ties going to a, then b. For a = 10, b = 20, c =
// 12 the estimate is 18, the distances are 8, 2 and 6, and the answer is 20. The tie order is part
// of the format, so changing it would decode wrong pixels.
int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

}  // namespace

// Counts samples per pixel, not colours: a palette pixel is a single index. A value outside the
// enumerators gives 0.
int png_channels(PngColor color) {
  switch (color) {
    case PngColor::Grey:
      return 1;
    case PngColor::GreyAlpha:
      return 2;
    case PngColor::Rgb:
      return 3;
    case PngColor::Palette:
      return 1;
    case PngColor::Rgba:
      return 4;
  }
  return 0;
}

std::vector<std::uint8_t> make_png(const PngSpec& spec) {
  std::vector<std::uint8_t> raw;
  if (!spec.interlaced) {
    for (std::uint32_t y = 0; y < spec.height; ++y) pack_row(spec, y, 0, 1, raw);
  } else {
    // Start and step of the seven Adam7 passes. In a 5x5 image the first pass takes only pixel (0,
    // 0), the second only (4, 0), and the third (0, 4) and (4, 4).
    static constexpr std::uint32_t kX0[] = {0, 4, 0, 2, 0, 1, 0};
    static constexpr std::uint32_t kY0[] = {0, 0, 4, 0, 2, 0, 1};
    static constexpr std::uint32_t kDx[] = {8, 8, 4, 4, 2, 2, 1};
    static constexpr std::uint32_t kDy[] = {8, 8, 8, 4, 4, 2, 2};
    for (int pass = 0; pass < 7; ++pass) {
      // A pass without columns must add nothing, not even filter bytes. An image 4 pixels wide has
      // no second pass, since that starts at column 4. A pass without rows is skipped by the loop
      // itself.
      if (kX0[pass] >= spec.width) continue;
      for (std::uint32_t y = kY0[pass]; y < spec.height; y += kDy[pass]) {
        pack_row(spec, y, kX0[pass], kDx[pass], raw);
      }
    }
  }
  const std::vector<std::uint8_t> packed = zlib_compress(raw);

  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> header;
  put32(header, spec.width);
  put32(header, spec.height);
  header.push_back(static_cast<std::uint8_t>(spec.bit_depth));
  // Written as a number, so the enumerators must carry PNG's own colour type codes. `read_png`
  // casts the byte back the same way.
  header.push_back(static_cast<std::uint8_t>(spec.color));
  header.push_back(0);
  header.push_back(0);
  header.push_back(spec.interlaced ? 1 : 0);
  chunk(out, "IHDR", header);
  // The order matters: PNG wants the palette before the transparency chunk, and both before the
  // image data.
  if (!spec.palette.empty()) chunk(out, "PLTE", spec.palette);
  if (!spec.trns.empty()) chunk(out, "tRNS", spec.trns);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", {});
  return out;
}

// Encodes both images as separate PNGs and moves their compressed data into one file. Only the
// first header is used, so the second image must share its size, depth, colour type and
// interlacing. Palette and transparency chunks are not carried over.
std::vector<std::uint8_t> make_apng(const PngSpec& first, const PngSpec& second) {
  const std::vector<std::uint8_t> a = make_png(first);
  const std::vector<std::uint8_t> b = make_png(second);
  // Each file's chunks after the signature: IHDR, IDAT, IEND.
  auto body_of = [](const std::vector<std::uint8_t>& png, const char* type) {
    // Walks chunk by chunk: each takes 12 bytes besides its body (length, type, checksum), so
    // after the 13-byte IHDR at 8 the next one starts at 33. The first match is returned, which is
    // all the image data because `make_png` writes a single IDAT.
    for (std::size_t at = 8; at + 12 <= png.size();) {
      const std::uint32_t length = get32(png.data() + at);
      if (std::memcmp(png.data() + at + 4, type, 4) == 0) {
        return std::vector<std::uint8_t>(png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                                         png.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
      }
      at += 12 + length;
    }
    throw std::runtime_error("chunk not found");
  };
  auto frame_control = [&](std::uint32_t sequence) {
    std::vector<std::uint8_t> fctl;
    put32(fctl, sequence);
    put32(fctl, first.width);
    put32(fctl, first.height);
    put32(fctl, 0);
    put32(fctl, 0);
    fctl.insert(fctl.end(), {0, 10, 0, 100, 0, 0});  // 10/100 s, no disposal, source
    return fctl;
  };
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  chunk(out, "IHDR", body_of(a, "IHDR"));
  std::vector<std::uint8_t> actl;
  // Two frames, and a play count of 0, which means repeat forever.
  put32(actl, 2);
  put32(actl, 0);
  chunk(out, "acTL", actl);
  // A frame control chunk ahead of IDAT makes the ordinary image the first frame of the animation.
  chunk(out, "fcTL", frame_control(0));
  chunk(out, "IDAT", body_of(a, "IDAT"));
  chunk(out, "fcTL", frame_control(1));
  std::vector<std::uint8_t> fdat;
  // Frame control and frame data chunks share one sequence: the controls took 0 and 1, so this is
  // 2. Apart from this number, the body is the same compressed stream an IDAT would hold.
  put32(fdat, 2);
  const std::vector<std::uint8_t> data = body_of(b, "IDAT");
  fdat.insert(fdat.end(), data.begin(), data.end());
  chunk(out, "fdAT", fdat);
  chunk(out, "IEND", {});
  return out;
}

std::vector<std::uint8_t> with_png_texts(
    const std::vector<std::uint8_t>& png,
    const std::vector<std::pair<std::string, std::string>>& texts) {
  constexpr std::size_t kHeaderEnd = 8 + 12 + 13;  // signature, then the IHDR chunk
  // Everything up to byte 33 is copied first, so the texts land between the header and the image
  // data. The input must start with the signature and IHDR, as `make_png` output does. The texts
  // keep their order, and repeated keys give repeated chunks.
  std::vector<std::uint8_t> out(png.begin(), png.begin() + kHeaderEnd);
  for (const auto& [key, value] : texts) {
    std::vector<std::uint8_t> body(key.begin(), key.end());
    body.push_back(0);
    body.insert(body.end(), value.begin(), value.end());
    chunk(out, "tEXt", body);
  }
  out.insert(out.end(), png.begin() + kHeaderEnd, png.end());
  return out;
}

std::vector<std::uint8_t> with_late_png_texts(
    const std::vector<std::uint8_t>& png,
    const std::vector<std::pair<std::string, std::string>>& texts) {
  constexpr std::size_t kEndChunk = 12;  // IEND, empty
  // Cuts off the last 12 bytes and puts them back after the texts, so the texts follow the image
  // data and a reader that stops at IDAT misses them. The input must end with an empty IEND and
  // nothing after it.
  std::vector<std::uint8_t> out(png.begin(), png.end() - kEndChunk);
  for (const auto& [key, value] : texts) {
    // keyword, no compression (flag, method), empty language and translated keyword
    std::vector<std::uint8_t> body(key.begin(), key.end());
    body.insert(body.end(), {0, 0, 0, 0, 0});
    body.insert(body.end(), value.begin(), value.end());
    chunk(out, "iTXt", body);
  }
  out.insert(out.end(), png.end() - kEndChunk, png.end());
  return out;
}

// Decodes what the tests need: 8 or 16 bits per channel, no palette, no interlacing. Anything else
// gives an empty result, as do a bad signature, a chunk running past the end and an unknown row
// filter. Checksums are not compared, and an IEND is not required.
std::optional<DecodedPng> read_png(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 8 || std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) != 0)
    return std::nullopt;
  DecodedPng png;
  std::vector<std::uint8_t> packed;
  bool have_header = false;
  for (std::size_t at = 8; at + 12 <= bytes.size();) {
    const std::uint32_t length = get32(&bytes[at]);
    if (at + 12 + length > bytes.size()) return std::nullopt;
    const std::string type(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
    const std::uint8_t* body = &bytes[at + 8];
    if (type == "IHDR") {
      png.width = get32(body);
      png.height = get32(body + 4);
      png.bit_depth = body[8];
      png.color = static_cast<PngColor>(body[9]);
      if (body[12] != 0 || png.color == PngColor::Palette ||
          (png.bit_depth != 8 && png.bit_depth != 16)) {
        return std::nullopt;
      }
      have_header = true;
    } else if (type == "IDAT") {
      // Image data may be split over several chunks at any byte, so the pieces are joined before
      // being decompressed as one stream.
      packed.insert(packed.end(), body, body + length);
    }
    at += 12 + length;
  }
  if (!have_header) return std::nullopt;
  const std::size_t bpp = static_cast<std::size_t>(png.channels()) * (png.bit_depth / 8);
  const std::size_t stride = bpp * png.width;
  const std::optional<std::vector<std::uint8_t>> inflated = zlib_decompress(packed);
  // Each row has one filter byte ahead of its samples. An 8-bit RGB image 2 pixels wide has a
  // stride of 6, so 3 rows must inflate to exactly 21 bytes.
  if (!inflated || inflated->size() != (stride + 1) * png.height) return std::nullopt;
  const std::vector<std::uint8_t>& raw = *inflated;
  // The row above the first one counts as all zeros.
  std::vector<std::uint8_t> previous(stride, 0);
  std::vector<std::uint8_t> row(stride);
  for (std::uint32_t y = 0; y < png.height; ++y) {
    const std::uint8_t* in = &raw[y * (stride + 1)];
    const int filter = in[0];
    for (std::size_t i = 0; i < stride; ++i) {
      // The filters work on bytes, not samples: a is the same byte one pixel to the left, b the
      // one above, c the one above left. Left of the first pixel they count as zero.
      const int a = i >= bpp ? row[i - bpp] : 0;
      const int b = previous[i];
      const int c = i >= bpp ? previous[i - bpp] : 0;
      int predictor = 0;
      switch (filter) {
        case 0:
          predictor = 0;
          break;
        case 1:
          predictor = a;
          break;
        case 2:
          predictor = b;
          break;
        case 3:
          predictor = (a + b) / 2;
          break;
        case 4:
          predictor = paeth(a, b, c);
          break;
        default:
          return std::nullopt;
      }
      // The sum is cut to 8 bits on purpose, since filtering is arithmetic modulo 256: 250 plus a
      // predictor of 10 gives 4.
      row[i] = static_cast<std::uint8_t>(in[1 + i] + predictor);
    }
    for (std::size_t i = 0; i < stride; i += png.bit_depth / 8) {
      png.samples.push_back(
          png.bit_depth == 16 ? static_cast<std::uint16_t>((row[i] << 8) | row[i + 1]) : row[i]);
    }
    // Filters refer to the reconstructed bytes of the row above, not to its filtered form, so the
    // finished row is kept.
    previous = row;
  }
  return png;
}

std::optional<std::vector<std::uint8_t>> png_from_data_url(std::string_view url) {
  static constexpr std::string_view kPrefix = "data:image/png;base64,";
  // The prefix must match exactly, including case and the absence of further parameters; a shorter
  // url fails the comparison too.
  if (url.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  return base64_decode(url.substr(kPrefix.size()));
}

std::vector<std::uint8_t> make_jpeg(std::uint32_t width, std::uint32_t height, int components,
                                    const std::vector<std::uint8_t>& samples, int quality, bool progressive) {
  // libjpeg's standard error handler ends the process: fine for a fixture.
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr error{};
  cinfo.err = jpeg_std_error(&error);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Given a null buffer, libjpeg allocates one and enlarges it as needed. The pointer and size are
  // final only after `jpeg_finish_compress`, and the caller frees the memory with `free`.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  // One component is grey, four are CMYK, and any other count is declared as RGB, so it should be
  // 3. This must be set before `jpeg_set_defaults`, which derives its settings from it.
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // Quality and progression come after the defaults, which would otherwise overwrite them, and
  // before compression starts.
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(width) * components;
  while (cinfo.next_scanline < cinfo.image_height) {
    // The cast only satisfies libjpeg's signature, as the row is read, not written.
    // `next_scanline` advances with each row written, which moves the loop on.
    JSAMPROW row = const_cast<JSAMPROW>(samples.data() + stride * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// Makes RGB pixels with gradients, rings and noise, so that they compress more like a photo than a
// flat colour would. The generator's state depends only on the seed and wraps as unsigned
// arithmetic, so the same arguments give the same noise.
std::vector<std::uint8_t> photo_pixels(std::uint32_t width, std::uint32_t height,
                                       std::uint32_t seed) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(width) * height * 3);
  std::uint32_t state = seed * 2654435761u + 1;
  const double cx = width * 0.37;
  const double cy = height * 0.58;
  const double scale = 1.0 / std::max(width, height);
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      // Four bits of the state, shifted to lie between -7.5 and 7.5. All three channels of a pixel
      // share this value.
      const double noise = static_cast<double>((state >> 24) & 15) - 7.5;
      const double r = std::hypot(x - cx, y - cy) * scale;
      const double ring = 40.0 * std::sin(r * 60.0 + seed);
      // Clamped before the cast, because converting a double outside the range of a byte is
      // undefined. Halfway across, red is 60 + 75 = 135 before ring and noise.
      px[i++] = static_cast<std::uint8_t>(
          std::clamp(60.0 + 150.0 * x / width + ring + noise, 0.0, 255.0));
      px[i++] = static_cast<std::uint8_t>(
          std::clamp(90.0 + 100.0 * y / height - ring * 0.5 + noise, 0.0, 255.0));
      px[i++] = static_cast<std::uint8_t>(
          std::clamp(140.0 + 80.0 * std::cos(r * 9.0) + noise, 0.0, 255.0));
    }
  }
  return px;
}

std::string as_string(const std::vector<std::uint8_t>& bytes) {
  // The length is passed along, so zero bytes inside the data are kept.
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Writes an image whose samples are all zero, holding just one row and a 1 MiB output buffer, so
// huge dimensions need little memory. The result is false if compression failed or the file could
// not be opened or written.
bool write_blank_png(const std::string& path, std::uint32_t width, std::uint32_t height, PngColor color,
                     int bit_depth, bool interlaced) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  auto emit = [&](const std::vector<std::uint8_t>& bytes) {
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> header;
  put32(header, width);
  put32(header, height);
  header.push_back(static_cast<std::uint8_t>(bit_depth));
  header.push_back(static_cast<std::uint8_t>(color));
  header.push_back(0);
  header.push_back(0);
  header.push_back(interlaced ? 1 : 0);
  chunk(out, "IHDR", header);
  emit(out);

  GZlibCompressor* z = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_ZLIB, 9);
  std::vector<std::uint8_t> packed(1 << 20);
  const std::size_t bits = static_cast<std::size_t>(png_channels(color)) * bit_depth;
  bool ok = true;
  // Feeds `in` (or finishes the stream) and writes what comes out as IDAT chunks.
  auto feed = [&](const std::uint8_t* in, std::size_t size, bool last) {
    std::size_t at = 0;
    for (;;) {
      gsize read = 0;
      gsize written = 0;
      GError* error = nullptr;
      const GConverterResult result =
          g_converter_convert(G_CONVERTER(z), in + at, size - at, packed.data(), packed.size(),
                              last ? G_CONVERTER_INPUT_AT_END : G_CONVERTER_NO_FLAGS, &read, &written, &error);
      if (result == G_CONVERTER_ERROR) {
        g_error_free(error);
        ok = false;
        return;
      }
      at += read;
      // The compressor often takes a row without giving anything out; no empty chunk is written
      // then. Otherwise each piece becomes an IDAT of its own.
      if (written > 0) {
        std::vector<std::uint8_t> idat;
        chunk(idat, "IDAT", std::vector<std::uint8_t>(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(written)));
        emit(idat);
      }
      if (result == G_CONVERTER_FINISHED) return;
      // A row is done when all of it was read and the output buffer was not filled. A full buffer
      // may mean that more is waiting, so the loop goes round again.
      if (!last && at == size && written < packed.size()) return;
    }
  };
  std::vector<std::uint8_t> row;
  static constexpr std::uint32_t kX0[] = {0, 4, 0, 2, 0, 1, 0};
  static constexpr std::uint32_t kY0[] = {0, 0, 4, 0, 2, 0, 1};
  static constexpr std::uint32_t kDx[] = {8, 8, 4, 4, 2, 2, 1};
  static constexpr std::uint32_t kDy[] = {8, 8, 8, 4, 4, 2, 2};
  const int passes = interlaced ? 7 : 1;
  for (int pass = 0; pass < passes && ok; ++pass) {
    const std::uint32_t x0 = interlaced ? kX0[pass] : 0, dx = interlaced ? kDx[pass] : 1;
    const std::uint32_t y0 = interlaced ? kY0[pass] : 0, dy = interlaced ? kDy[pass] : 1;
    // Besides skipping empty passes, this keeps the unsigned `width - x0` below from wrapping.
    if (x0 >= width || y0 >= height) continue;
    // Columns in this pass, rounded up: width 10 with start 0 and step 8 gives 17 / 8 = 2, for
    // columns 0 and 8.
    const std::size_t columns = (width - x0 + dx - 1) / dx;
    // Bits are rounded up to whole bytes: 10 columns of 1 bit take 2 bytes, plus the filter byte.
    // The rows of a pass are identical, so one buffer serves them all.
    row.assign(1 + (columns * bits + 7) / 8, 0);  // filter type 0, zero samples
    for (std::uint32_t y = y0; y < height && ok; y += dy) feed(row.data(), row.size(), false);
  }
  // Ends the stream and writes out what the compressor still holds; without it the image data
  // would be cut short.
  feed(nullptr, 0, true);
  g_object_unref(z);
  out.clear();
  chunk(out, "IEND", {});
  emit(out);
  return ok && static_cast<bool>(file);
}

// Declares any screen and frame size while holding the data of a single pixel, so the file stays a
// few dozen bytes long. Codes are packed from the low bits up: 4, then 0, then 5 shifted by 6 make
// 0x144, stored as 0x44, 0x01.
std::vector<std::uint8_t> make_gif_bomb(std::uint16_t screen_width, std::uint16_t screen_height,
                                        std::uint16_t frame_width, std::uint16_t frame_height) {
  auto put16 = [](std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  std::vector<std::uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
  put16(out, screen_width);
  put16(out, screen_height);
  out.insert(out.end(), {0x80, 0, 0});                // a global table of two colours
  out.insert(out.end(), {255, 0, 0, 0, 0, 255});      // red, blue
  out.push_back(0x2C);
  put16(out, 0);
  put16(out, 0);
  put16(out, frame_width);
  put16(out, frame_height);
  out.push_back(0);
  // Minimum code size 2: clear (4), colour 0, end (5), three bits each.
  out.insert(out.end(), {2, 2, 0x44, 0x01, 0});
  out.push_back(0x3B);
  return out;
}

namespace {

// A giflib writer whose bytes go to `out`.
GifFileType* open_gif_writer(std::vector<std::uint8_t>& out) {
  // giflib hands back the vector through `UserData`, so `out` must stay in place until the writer
  // is closed. Returning n reports all the bytes as written.
  auto write = [](GifFileType* gif, const GifByteType* data, int n) {
    auto* bytes = static_cast<std::vector<std::uint8_t>*>(gif->UserData);
    bytes->insert(bytes->end(), data, data + n);
    return n;
  };
  int error = 0;
  return EGifOpen(&out, write, &error);
}

}  // namespace

std::vector<std::uint8_t> make_solid_gif(std::uint16_t width, std::uint16_t height) {
  std::vector<std::uint8_t> out;
  int error = 0;
  GifFileType* gif = open_gif_writer(out);
  GifColorType colours[2] = {{200, 30, 30}, {0, 0, 0}};
  ColorMapObject* map = GifMakeMapObject(2, colours);
  EGifPutScreenDesc(gif, width, height, 1, 0, map);
  EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr);
  std::vector<GifPixelType> line(width, 0);
  for (int y = 0; y < height; ++y) EGifPutLine(gif, line.data(), width);
  // giflib keeps its own copy of the colour map, so this one is freed here. Closing the writer
  // adds the trailer, so `out` is complete only after that.
  GifFreeMapObject(map);
  EGifCloseFile(gif, &error);
  return out;
}

std::vector<std::uint8_t> make_two_frame_gif(int width, int height, int transparent_index) {
  std::vector<std::uint8_t> out;
  int error = 0;
  GifFileType* gif = open_gif_writer(out);
  GifColorType colours[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  // Set before the screen description, which writes the version into the file header; the graphics
  // extensions below belong to GIF89a.
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, width, height, 2, 0, map);
  for (int frame = 0; frame < 2; ++frame) {
    GraphicsControlBlock control{};
    // The right half of the first frame is drawn with index 0, so it is transparent only if
    // `transparent_index` is 0. With -1, giflib marks no colour as transparent.
    control.TransparentColor = transparent_index;
    control.DelayTime = 10;
    GifByteType extension[4];
    const std::size_t length = EGifGCBToExtension(&control, extension);
    // A graphics control applies to the image that follows it, so each frame gets one just before
    // its descriptor. The delay of 10 is in hundredths of a second.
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

std::vector<std::uint8_t> make_webp_lossless(std::uint32_t width, std::uint32_t height,
                                             const std::vector<std::uint8_t>& rgba) {
  std::uint8_t* data = nullptr;
  // The input is four bytes per pixel with no padding between rows. The encoder allocates the
  // output itself, which is why it goes back through `WebPFree`.
  const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(width), static_cast<int>(height),
                                                  static_cast<int>(width * 4), &data);
  if (size == 0) throw std::runtime_error("WebP encoding failed");
  std::vector<std::uint8_t> out(data, data + size);
  WebPFree(data);
  return out;
}

namespace {

// Lowest byte first, as RIFF wants; 300 in three bytes is 0x2C, 0x01, 0x00. Bits beyond `bytes`
// are dropped.
void put_le(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}

void riff_chunk(std::vector<std::uint8_t>& out, const char* tag, const std::vector<std::uint8_t>& body) {
  out.insert(out.end(), tag, tag + 4);
  // The size leaves out the padding byte that an odd body gets below, so readers have to round up
  // when skipping the chunk.
  put_le(out, static_cast<std::uint32_t>(body.size()), 4);
  out.insert(out.end(), body.begin(), body.end());
  if (body.size() % 2 != 0) out.push_back(0);
}

}  // namespace

std::vector<std::uint8_t> make_animated_webp(std::uint32_t canvas_width, std::uint32_t canvas_height,
                                             const std::vector<WebpFrame>& frames) {
  std::vector<std::uint8_t> body = {'W', 'E', 'B', 'P'};
  std::vector<std::uint8_t> vp8x;
  put_le(vp8x, 0x02 | 0x10, 4);  // animation, alpha
  // WebP stores dimensions less one, in 24 bits, so a side of 0 cannot be expressed.
  put_le(vp8x, canvas_width - 1, 3);
  put_le(vp8x, canvas_height - 1, 3);
  riff_chunk(body, "VP8X", vp8x);
  std::vector<std::uint8_t> anim;
  put_le(anim, 0, 4);  // background
  put_le(anim, 0, 2);  // loop forever
  riff_chunk(body, "ANIM", anim);
  for (const WebpFrame& frame : frames) {
    const std::vector<std::uint8_t> still = make_webp_lossless(frame.width, frame.height, frame.rgba);
    std::vector<std::uint8_t> anmf;
    // Offsets are stored halved, so only even positions survive: 3 is written as 1 and read back
    // as 2.
    put_le(anmf, frame.x / 2, 3);
    put_le(anmf, frame.y / 2, 3);
    put_le(anmf, frame.width - 1, 3);
    put_le(anmf, frame.height - 1, 3);
    put_le(anmf, 100, 3);  // duration
    anmf.push_back(0x02);  // no blending, no disposal
    // Skips the still image's RIFF tag, size and WEBP tag, 12 bytes in all. The rest is already a
    // complete padded chunk and can be nested as it stands.
    anmf.insert(anmf.end(), still.begin() + 12, still.end());  // its VP8L chunk
    riff_chunk(body, "ANMF", anmf);
  }
  std::vector<std::uint8_t> out = {'R', 'I', 'F', 'F'};
  // The outer size counts the WEBP tag and all chunks, but not the 8 bytes of the RIFF tag and the
  // size itself.
  put_le(out, static_cast<std::uint32_t>(body.size()), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::uint8_t> with_webp_size(std::vector<std::uint8_t> webp, std::uint32_t width,
                                         std::uint32_t height) {
  // Rewrites the dimensions in the headers of a copy and leaves the compressed pixels alone, so
  // the declared size can differ from the real one. All top-level chunks are visited, since a file
  // may state its size both in VP8X and in the image chunk. Frames nested in ANMF chunks keep
  // theirs.
  for (std::size_t at = 12; at + 8 <= webp.size();) {
    const std::uint32_t size = webp[at + 4] | webp[at + 5] << 8 | webp[at + 6] << 16 |
                               static_cast<std::uint32_t>(webp[at + 7]) << 24;
    std::uint8_t* body = webp.data() + at + 8;
    if (std::memcmp(webp.data() + at, "VP8X", 4) == 0 && size >= 10) {
      for (int i = 0; i < 3; ++i) body[4 + i] = static_cast<std::uint8_t>(((width - 1) >> (8 * i)) & 0xFF);
      for (int i = 0; i < 3; ++i) body[7 + i] = static_cast<std::uint8_t>(((height - 1) >> (8 * i)) & 0xFF);
    } else if (std::memcmp(webp.data() + at, "VP8 ", 4) == 0 && size >= 10) {
      // The sizes follow a 3-byte frame tag and a 3-byte start code. Each has 14 bits; the two
      // above them hold a scaling hint, which the mask clears.
      body[6] = static_cast<std::uint8_t>(width & 0xFF);
      body[7] = static_cast<std::uint8_t>((width >> 8) & 0x3F);
      body[8] = static_cast<std::uint8_t>(height & 0xFF);
      body[9] = static_cast<std::uint8_t>((height >> 8) & 0x3F);
    } else if (std::memcmp(webp.data() + at, "VP8L", 4) == 0 && size >= 5) {
      // 14 bits each of width - 1 and height - 1 after the signature byte.
      std::uint32_t bits = body[1] | body[2] << 8 | body[3] << 16 | static_cast<std::uint32_t>(body[4]) << 24;
      // Keeps the top four bits, the alpha flag and the version, and replaces the 28 below. The
      // largest side that fits is 16384, stored as 0x3FFF.
      bits = (bits & 0xF0000000u) | ((width - 1) & 0x3FFF) | (((height - 1) & 0x3FFF) << 14);
      for (int i = 0; i < 4; ++i) body[1 + i] = static_cast<std::uint8_t>((bits >> (8 * i)) & 0xFF);
    }
    // Steps over the padding byte of an odd chunk: a size of 5 moves on by 8 + 5 + 1 = 14.
    at += 8 + size + (size % 2);
  }
  return webp;
}

}  // namespace korvane::testing
