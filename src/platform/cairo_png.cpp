#include "platform/cairo_png.h"

#include <cstring>

namespace korvane::platform {
namespace {

struct ByteCursor {
  const std::uint8_t* data;
  std::size_t left;
};

cairo_status_t read_cursor(void* closure, unsigned char* out, unsigned int length) {
  auto* cursor = static_cast<ByteCursor*>(closure);
  if (length > cursor->left) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, cursor->data, length);
  cursor->data += length;
  cursor->left -= length;
  return CAIRO_STATUS_SUCCESS;
}

cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

struct CairoDelete {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

}  // namespace

std::optional<CairoSurface> decode_png(const std::uint8_t* data, std::size_t size) {
  ByteCursor cursor{data, size};
  CairoSurface surface(cairo_image_surface_create_from_png_stream(read_cursor, &cursor));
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
  cairo_scale(cr.get(), static_cast<double>(width) / cairo_image_surface_get_width(source),
              static_cast<double>(height) / cairo_image_surface_get_height(source));
  cairo_set_source_surface(cr.get(), source, 0, 0);
  // GOOD filters over the covered area when shrinking; PAD keeps the borders
  // from fading into the transparent outside.
  cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_GOOD);
  cairo_pattern_set_extend(cairo_get_source(cr.get()), CAIRO_EXTEND_PAD);
  cairo_paint(cr.get());
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  return target;
}

std::optional<std::string> encode_png(cairo_surface_t* surface) {
  std::string png;
  if (cairo_surface_write_to_png_stream(surface, append_to_string, &png) != CAIRO_STATUS_SUCCESS) {
    return std::nullopt;
  }
  return png;
}

}  // namespace korvane::platform
