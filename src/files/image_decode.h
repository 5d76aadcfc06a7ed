// Decoding of the picture formats the program reduces itself (PNG, JPEG, GIF,
// WebP), straight into the thumbnail size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "files/decode_budget.h"
#include "files/raster.h"
#include "core/result.h"

namespace korvane::files {

enum class ImageFormat : std::uint8_t { Png, Jpeg, Gif, WebP };

enum class DecodeError : std::uint8_t {
  Corrupt,   // the decoder refused the data
  TooLarge,  // the picture is larger, or its decode would hold more memory, than allowed
};

// The format named by the extension of a path's last component (png, jpg,
// jpeg, gif, webp, ASCII case ignored); nullopt for any other, for a name
// without extension and for one whose only dot comes first (".png").
std::optional<ImageFormat> format_from_extension(std::string_view path);

// The format recognised from a file's first bytes, when they are recognised.
std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> head);

struct ReduceOptions {
  std::uint32_t box = 96;
  // Upper bound on the whole picture (width x height x bytes per pixel at
  // full size), checked from the header before decoding: it bounds the work
  // of a decode, which never holds the whole picture.
  std::uint64_t max_decoded_bytes = std::uint64_t{512} << 20;
  // What a decode holds (worked out from the header, buffers and the
  // codec's own memory) is reserved from `budget` first, and a decode that
  // would hold more than `max_working_bytes` is refused.
  DecodeBudget* budget = &process_decode_budget();
  std::uint64_t max_working_bytes = kMaxPictureDecodeBytes;
  // WebP is decoded from memory: larger files are refused.
  std::uint64_t max_held_bytes = std::uint64_t{64} << 20;
  // Lets libjpeg decode at 1/8, 1/4 or 1/2 of the size where that leaves
  // enough pixels to reduce from; off only to compare against the full decode.
  bool scaled_jpeg_decode = true;
};

// Where a decoder reads the file from, front to back.
class PictureSource {
 public:
  virtual ~PictureSource() = default;
  // Up to `count` bytes into `out`; fewer only where the data ends or fails.
  virtual std::size_t read(std::uint8_t* out, std::size_t count) = 0;
  // The unread rest when it is already in memory, so that a decoder that
  // needs the file whole need not copy it.
  virtual std::optional<std::span<const std::uint8_t>> rest_in_memory() { return std::nullopt; }
};

// Decodes `source` as `format` (GIF, WebP and APNG: the first frame) and
// reduces the picture into the box with fit_into_box, keeping the decoded
// pixel format (grey or colour, with or without alpha, 8 or 16 bits). JPEG
// gives grey or RGB; GIF and animated WebP give RGBA. JPEG and WebP decode at
// a reduced scale where that leaves enough pixels; PNG and GIF are reduced
// row by row as they are read, interlaced ones included. `size` is the
// source's length.
Result<Raster, DecodeError> decode_reduced(PictureSource& source, std::uint64_t size, ImageFormat format,
                                           const ReduceOptions& options = {});
// The same for a file held in memory.
Result<Raster, DecodeError> decode_reduced(std::span<const std::uint8_t> bytes, ImageFormat format,
                                           const ReduceOptions& options = {});

}  // namespace korvane::files
