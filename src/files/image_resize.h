// Aspect-preserving reduction of pictures into the thumbnail box.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "files/raster.h"

namespace korvane::files {

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The size of a width x height picture fitted into box x box with its
// proportions kept: r = min(box / width, box / height), each side
// max(1, round(side * r)). Small pictures are enlarged the same way.
// Both sides of the input must be at least 1.
PixelSize fit_into_box(std::uint32_t width, std::uint32_t height, std::uint32_t box);

// Resamples a picture fed row by row, so a decoder never has to hold the whole
// picture: each axis is averaged over the area an output pixel covers when it
// shrinks and interpolated linearly when it grows. Colour is weighted by alpha
// so that transparent pixels do not darken the edges of what they surround.
class RowResampler {
 public:
  RowResampler(PixelSize in, PixelSize out, ColorLayout layout, int bit_depth);
  ~RowResampler();
  RowResampler(const RowResampler&) = delete;
  RowResampler& operator=(const RowResampler&) = delete;

  // One input row of in.width pixels in the layout and depth given above;
  // rows come from the top down, in.height of them in all.
  void push_row(const std::uint8_t* row);
  std::uint32_t rows_pushed() const;

  // The output picture once every input row has been pushed.
  Raster finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The same reduction for pixels that come in any order and need not cover
// the picture: an interlaced picture's passes, a frame placed on a larger
// screen. Each row is filtered across as it comes and added to the few output
// rows it feeds, so only the output and one row are held; a pixel never given
// counts as transparent black (all samples 0). The answer matches
// RowResampler's up to the rounding of a different order of sums.
class ScatteredResampler {
 public:
  ScatteredResampler(PixelSize in, PixelSize out, ColorLayout layout, int bit_depth);
  ~ScatteredResampler();
  ScatteredResampler(const ScatteredResampler&) = delete;
  ScatteredResampler& operator=(const ScatteredResampler&) = delete;

  // `count` pixels of input row y, at columns first, first + step, ...; each
  // pixel of the picture given at most once.
  void add_pixels(std::uint32_t y, std::uint32_t first, std::uint32_t step, std::uint32_t count,
                  const std::uint8_t* pixels);
  // The same for an 8-bit RGBA picture given as palette indices: `palette`
  // holds four floats per index, the colour already multiplied by alpha
  // (a transparent index all zeros), which spares the work per pixel.
  void add_indexed_pixels(std::uint32_t y, std::uint32_t first, std::uint32_t count, const std::uint8_t* indices,
                          const float* palette);
  Raster finish();

 private:
  void spread_line(std::uint32_t y, std::uint32_t first, std::uint32_t step, std::uint32_t count);
  void add_line(std::uint32_t y);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Upper bounds on the memory each resampler holds for a reduction.
std::uint64_t row_resampler_bytes(PixelSize in, PixelSize out, ColorLayout layout);
std::uint64_t scattered_resampler_bytes(PixelSize in, PixelSize out, ColorLayout layout);

// The whole picture resampled to `out` (same layout and depth).
Raster resize_raster(const Raster& picture, PixelSize out);

}  // namespace korvane::files
