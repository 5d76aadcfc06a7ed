/*
 * Turns PNG bytes into cairo surfaces, redraws them at another size and writes them back as PNG.
 * Decoding pulls its bytes through a cursor over the caller's buffer, while encoding reads the
 * surface's pixels directly and undoes cairo's alpha multiplication. Failures come back as
 * nullopt.
 */
#include "platform/cairo_png.h"

#include <algorithm>
#include <cstring>

#include "platform/png_frames.h"

namespace korvane::platform {
namespace {

// Borrows the caller's bytes; data and left move together.
struct ByteCursor {
  const std::uint8_t* data;
  std::size_t left;
};

cairo_status_t read_cursor(void* closure, unsigned char* out, unsigned int length) {
  auto* cursor = static_cast<ByteCursor*>(closure);
  // A request is met in full or refused: with 5 bytes left, asking for 8 copies nothing and fails.
  if (length > cursor->left) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, cursor->data, length);
  cursor->data += length;
  cursor->left -= length;
  return CAIRO_STATUS_SUCCESS;
}

// Cairo keeps colour multiplied by alpha; PNG keeps it apart. Rounded as
// cairo's own encoder rounds; a colour above its alpha saturates.
std::uint8_t unpremultiplied(std::uint32_t colour, std::uint32_t alpha) {
  // Alpha must not be 0. Adding alpha / 2 rounds to nearest: colour 64 at alpha 128 gives 16384 /
  // 128 = 128.
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (colour * 255 + alpha / 2) / alpha));
}

struct CairoDelete {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

}  // namespace

std::optional<CairoSurface> decode_png(const std::uint8_t* data, std::size_t size) {
  ByteCursor cursor{data, size};
  CairoSurface surface(cairo_image_surface_create_from_png_stream(read_cursor, &cursor));
  // Cairo reports failure through the surface's status, not a null pointer.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  if (cairo_image_surface_get_width(surface.get()) <= 0 ||
      cairo_image_surface_get_height(surface.get()) <= 0) {
    return std::nullopt;
  }
  return surface;
}

std::optional<CairoSurface> scaled_surface(cairo_surface_t* source, int width, int height) {
  CairoSurface target(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  if (cairo_surface_status(target.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  std::unique_ptr<cairo_t, CairoDelete> cr(cairo_create(target.get()));
  // The scale must be set before the source, whose pattern is fixed to the current matrix. From
  // 400 wide to 100 the factor is 0.25.
  cairo_scale(cr.get(), static_cast<double>(width) / cairo_image_surface_get_width(source),
              static_cast<double>(height) / cairo_image_surface_get_height(source));
  cairo_set_source_surface(cr.get(), source, 0, 0);
  // GOOD filters over the covered area when shrinking; PAD keeps the borders
  // from fading into the transparent outside.
  cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_GOOD);
  cairo_pattern_set_extend(cairo_get_source(cr.get()), CAIRO_EXTEND_PAD);
  cairo_paint(cr.get());
  // Errors stick to a cairo context, so this one check covers the calls above.
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  return target;
}

std::optional<std::string> encode_png(cairo_surface_t* surface, const PngTexts& texts) {
  const cairo_format_t format = cairo_image_surface_get_format(surface);
  if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) return std::nullopt;
  // Pending drawing must reach memory before the pixels are read directly.
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  if (data == nullptr || width <= 0 || height <= 0) return std::nullopt;
  auto pixel = [&](int x, int y) {
    std::uint32_t p;
    // Rows are stride bytes apart, which can exceed 4 * width. Copying into a native integer keeps
    // the shifts below right on either byte order.
    std::memcpy(&p, data + static_cast<std::size_t>(y) * stride + std::size_t{4} * x, 4);
    return format == CAIRO_FORMAT_RGB24 ? p | 0xFF000000u : p;
  };
  // One pixel with alpha below 0xFF settles it and ends both loops.
  bool opaque = true;
  for (int y = 0; y < height && opaque; ++y) {
    for (int x = 0; x < width && opaque; ++x) opaque = pixel(x, y) >> 24 == 0xFF;
  }
  const int channels = opaque ? 3 : 4;
  std::vector<std::uint8_t> samples(static_cast<std::size_t>(width) * height * channels);
  std::uint8_t* out = samples.data();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t p = pixel(x, y);
      const std::uint32_t a = p >> 24;
      const std::uint32_t rgb[3] = {(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF};
      // Fully transparent pixels become black, which also avoids dividing by zero.
      for (std::uint32_t c : rgb) *out++ = a == 0 ? 0 : unpremultiplied(c, a);
      if (channels == 4) *out++ = static_cast<std::uint8_t>(a);
    }
  }
  std::vector<kv_png_text> chunks;
  // The chunks only point into texts, which must stay unchanged until the write returns.
  for (const auto& [key, text] : texts) chunks.push_back({key.c_str(), text.c_str()});
  kv_bytes png{};
  const int ok = kv_png_write(samples.data(), static_cast<std::uint32_t>(width),
                              static_cast<std::uint32_t>(height),
                              static_cast<std::size_t>(width) * channels, channels, 8,
                              chunks.data(), chunks.size(), &png);
  std::optional<std::string> result;
  // The bytes are copied out before the buffer is released.
  if (ok) result.emplace(reinterpret_cast<const char*>(png.data), png.size);
  kv_bytes_release(&png);
  return result;
}

}  // namespace korvane::platform
