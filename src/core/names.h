// Names and colours of tags and virtual folders: the cleaned name shown to the
// user, the key under which names are unique, sorted and matched, and the
// checks that guard both. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace korvane {

// The longest name, in Unicode scalar values of the cleaned (NFC) name.
inline constexpr std::size_t MAX_NAME_CHARS = 64;

// Full case folding with the program's own Unicode 10.0 table (statuses C and
// F only: no Turkic special cases). Ill-formed UTF-8 becomes U+FFFD.
std::string case_fold(std::string_view text);

// The key of a name: NFKC, then case_fold, then NFC. Never fails; ill-formed
// UTF-8 becomes U+FFFD.
std::string normalize_name(std::string_view text);

// White space trimmed at both ends, NFC, 1 to 64 characters of which one at
// least draws something, no control character, no bidirectional control and
// no zero-width space (and for folders no "/" or "\"); returns the cleaned name, or
// validationFailed with the detail field = "name".
Result<std::string> validate_tag_name(std::string_view raw);
Result<std::string> validate_folder_name(std::string_view raw);

// Exactly "#" and six ASCII hexadecimal digits, as written; otherwise
// validationFailed with the detail field = "color".
Status validate_tag_color(std::string_view color);
Status validate_folder_color(std::string_view color);

// An SQL count as unsigned; a negative one means a damaged database
// (databaseCorrupt with the detail field = `column`).
Result<std::uint64_t> count_to_u64(std::int64_t count, std::string_view column);

}  // namespace korvane
