#pragma once

// The PNG decoding, shrinking and encoding that the icon theme's pictures and
// the desktop's thumbnails share.

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::platform {

struct CairoSurfaceDelete {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using CairoSurface = std::unique_ptr<cairo_surface_t, CairoSurfaceDelete>;

// The picture that `size` bytes of PNG hold; nullopt when they hold none.
std::optional<CairoSurface> decode_png(const std::uint8_t* data, std::size_t size);

// `source` drawn into a new width x height surface, filtered for shrinking.
std::optional<CairoSurface> scaled_surface(cairo_surface_t* source, int width, int height);

// Keyword and text of a PNG text chunk.
using PngTexts = std::vector<std::pair<std::string, std::string>>;

// The surface (ARGB32 or RGB24) as a PNG file, RGB when it is opaque, with
// `texts` as uncompressed text chunks, in order, before the picture data.
std::optional<std::string> encode_png(cairo_surface_t* surface, const PngTexts& texts = {});

}  // namespace korvane::platform
