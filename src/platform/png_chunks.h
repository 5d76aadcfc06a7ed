// A PNG file's size and text chunks, read from an open descriptor by walking
// its chunks: the picture data is skipped by its length, never inflated, so a
// large file costs a few small reads whatever its picture holds.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/result.h"

namespace korvane::platform {

enum class PngHeadError : std::uint8_t {
  NotPng,    // no PNG signature or no header chunk first
  TooLarge,  // wider or taller than the caller's limit
  Damaged,   // a chunk runs past the end, fails its CRC, or the walk is too long
  Io,
};

struct PngHead {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // tEXt, zTXt and iTXt chunks anywhere before IEND, the first of each
  // keyword; texts longer than a thumbnail attribute can be are left out.
  std::map<std::string, std::string, std::less<>> texts;
};

// Reads `fd` from offset 0 (with pread; the file offset is left alone).
// Refuses a picture whose header gives a side above `max_side` before
// reading anything past the header.
Result<PngHead, PngHeadError> read_png_head(int fd, std::uint32_t max_side);

}  // namespace korvane::platform
