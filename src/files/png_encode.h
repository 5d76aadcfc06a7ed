// PNG encoding of a picture in its own pixel format.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "files/raster.h"

namespace korvane::files {

// The PNG file of the picture, written with libpng's default filters and
// compression; nullopt when the encoder fails.
std::optional<std::vector<std::uint8_t>> encode_png(const Raster& picture);

}  // namespace korvane::files
