// Answers the web view's requests for the embedded front end: which file,
// its bytes decompressed, its content type and, for the page only, the
// security policy header with the bundle's hash and fresh nonces.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_context.h"
#include "core/result.h"

namespace korvane::shell {

struct AssetResponse {
  std::string path;  // the embedded file that answers
  std::string mime;
  std::string body;  // uncompressed
  // Present on HTML answers only.
  std::optional<std::string> content_security_policy;
  // The page answers for a path that names no file.
  bool fallback = false;
};

// Decodes a brotli stream whose decoded size is known; anything else (a
// truncated stream, trailing bytes, another size) is a build fault.
Result<std::string> brotli_decompress(std::string_view compressed, std::size_t size);

// `path` is the request URI's path, without query or fragment. Fails only when
// the table has no page or a stored file does not decode.
Result<AssetResponse> serve_embedded_file(const AppContext& context, std::string_view path);

}  // namespace korvane::shell
