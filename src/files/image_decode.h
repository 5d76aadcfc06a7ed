// Decoding of the picture formats the program reduces itself (PNG, JPEG, GIF,
// WebP), straight into the thumbnail size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "files/raster.h"
#include "core/result.h"

namespace korvane::files {

enum class ImageFormat : std::uint8_t { Png, Jpeg, Gif, WebP };

enum class DecodeError : std::uint8_t {
  Corrupt,   // the decoder refused the data
  TooLarge,  // the decoded picture would need more memory than allowed
};

// The format named by the extension of a path's last component (png, jpg,
// jpeg, gif, webp, ASCII case ignored); nullopt for any other, for a name
// without extension and for one whose only dot comes first (".png").
std::optional<ImageFormat> format_from_extension(std::string_view path);

// The format recognised from a file's first bytes, when they are recognised.
std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> head);

struct ReduceOptions {
  std::uint32_t box = 96;
  // Upper bound on the memory the decoded picture needs (width x height x
  // bytes per pixel at full size), checked from the header before decoding.
  std::uint64_t max_decoded_bytes = std::uint64_t{512} << 20;
  // Lets libjpeg decode at 1/8, 1/4 or 1/2 of the size where that leaves
  // enough pixels to reduce from; off only to compare against the full decode.
  bool scaled_jpeg_decode = true;
};

// Decodes `bytes` as `format` (GIF and WebP: the first frame) and reduces the
// picture into the box with fit_into_box, keeping the decoded pixel format
// (grey or colour, with or without alpha, 8 or 16 bits). JPEG gives grey or
// RGB; GIF and animated WebP give RGBA.
Result<Raster, DecodeError> decode_reduced(std::span<const std::uint8_t> bytes, ImageFormat format,
                                           const ReduceOptions& options = {});

}  // namespace korvane::files
