// Feeds arbitrary bytes to the input decoder, as every decodable record.
// Beyond crashes and sanitizer reports it checks what the dispatcher relies
// on: decoding is deterministic, the arguments path agrees with decoding the
// value alone, and a password record's refusal never quotes received text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipc/decode.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

template <class T>
constexpr bool kPasswordRecord = false;
template <>
constexpr bool kPasswordRecord<korvane::records::UnlockAppInput> = true;
template <>
constexpr bool kPasswordRecord<korvane::records::SetPasswordInput> = true;
template <>
constexpr bool kPasswordRecord<korvane::records::RemovePasswordInput> = true;

template <class T>
void check(std::string_view text, const std::string& wrapped) {
  using namespace korvane::ipc;
  const auto first = decode<T>(text);
  const auto again = decode<T>(text);
  require(first.has_value() == again.has_value());
  if (!first.has_value()) {
    require(!first.error().empty() && first.error() == again.error());
    // Received strings are shown in double quotes; no such quote may appear.
    if constexpr (kPasswordRecord<T>) require(first.error().find('"') == std::string::npos);
  }

  const bool text_is_json = first.has_value() || (!starts_with(first.error(), "invalid JSON text") &&
                                                  first.error() != "recursion limit exceeded");
  // Text that is not one JSON value may still close the arguments early and
  // go on as further members, so only a well-formed value is compared.
  if (!text_is_json) return;
  const auto argument = decode_input_argument<T>(wrapped);
  // One more level of nesting may cross the depth limit; nothing else differs.
  if (!argument.has_value() && argument.error().message == "recursion limit exceeded") return;
  require(argument.has_value() == first.has_value());
  if (!first.has_value()) {
    require(argument.error().fault == InputFault::kUndecodable);
    require(argument.error().message == first.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string wrapped = "{\"other\": [1], \"input\": " + std::string(text) + "}";
#define KORVANE_FUZZ_CHECK(T) check<korvane::ipc::T>(text, wrapped);
  KORVANE_IPC_DECODABLE_TYPES(KORVANE_FUZZ_CHECK)
#undef KORVANE_FUZZ_CHECK
  return 0;
}
