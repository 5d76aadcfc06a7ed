#include "shell/asset_server.h"

#include <brotli/decode.h>

#include "core/error.h"

namespace korvane::shell {

namespace {

AppError asset_error(std::string cause) {
  AppError error = io_error();
  error.internal_cause = std::move(cause);
  return error;
}

}  // namespace

Result<std::string> brotli_decompress(std::string_view compressed, std::size_t size) {
  std::string out(size, '\0');
  std::size_t decoded = size;
  // One extra byte of room would let a longer stream pass unnoticed, so the
  // buffer is exactly the announced size and the result must fill it.
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      compressed.size(), reinterpret_cast<const std::uint8_t*>(compressed.data()), &decoded,
      reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != size)
    return Unexpected{asset_error("an embedded file does not decode to its recorded size")};
  return out;
}

Result<AssetResponse> serve_embedded_file(const AppContext& context, std::string_view path) {
  const ResolvedFile resolved = resolve_embedded_file(path, context.assets.files);
  if (resolved.file == nullptr) return Unexpected{asset_error("the embedded front end has no page")};
  const EmbeddedFile& file = *resolved.file;

  AssetResponse response;
  response.path = std::string(file.path);
  response.mime = std::string(file.mime);
  response.fallback = resolved.fallback;
  response.body = KV_TRY(brotli_decompress(file.brotli, file.size));
  if (needs_security_policy(file)) {
    // Without the system generator the page still gets the policy, only
    // without nonces: stricter, never looser.
    const CspNonces nonces = fresh_csp_nonces().value_or(CspNonces{});
    response.content_security_policy =
        page_security_policy(context.content_security_policy, context.assets.script_hash, nonces);
  }
  return response;
}

}  // namespace korvane::shell
