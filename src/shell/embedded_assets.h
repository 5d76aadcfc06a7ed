// The built front end, compiled into the program by cmake/web.cmake
// (tools/embed_web_assets.mjs writes the definitions). Nothing of it is read
// from disk at run time.
#pragma once

#include <span>
#include <string_view>

#include "app/app_context.h"

namespace korvane::shell {

// The page, its stylesheet and its script bundle, brotli-compressed.
std::span<const EmbeddedFile> embedded_files();

// "'sha256-...'" of the uncompressed script bundle, for the page's script-src.
std::string_view embedded_script_hash();

// The 32x32 RGBA window icon (4,096 bytes).
std::string_view embedded_window_icon_rgba();

// All three together, as build_app_context takes them.
EmbeddedAssets embedded_assets();

}  // namespace korvane::shell
