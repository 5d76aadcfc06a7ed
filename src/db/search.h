// The search box language: free terms, quoted phrases and prefixed filters
// (tag:, -tag:, type:, path:, missing:), parsed into filters and diagnostics.
//
// The front end runs its own copy of this parser to remove a chip by its id, so
// the tokenizer, the labels and above all the filter ids must stay identical on
// both sides, byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::db {

// The numeric value is the position; the name is both the JSON text and the
// kind name hashed into ids.
enum class SearchFilterKind : std::uint8_t {
  Text = 0,
  Tag = 1,
  Type = 2,
  Path = 3,
  Missing = 4,
};

// "text", "tag", "type", "path" or "missing".
std::string_view search_filter_kind_name(SearchFilterKind kind);

struct SearchFilter {
  std::string id;     // search-{kind}-{is|not}-{16 hex digits}-{n}
  std::string value;  // as typed (trimmed); "true"/"false" for missing
  std::string label;  // the chip text, prefix in lower case
  bool negated = false;  // only ever true for -tag:
  SearchFilterKind kind = SearchFilterKind::Text;

  bool operator==(const SearchFilter&) const = default;
};

// Offset and length count UTF-16 code units of the search text, as the front
// end's text field does.
struct SearchDiagnostic {
  std::string message;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  bool operator==(const SearchDiagnostic&) const = default;
};

struct ParsedSearch {
  std::vector<SearchFilter> filters;          // in the order of their tokens
  std::vector<SearchDiagnostic> diagnostics;  // in the order they were found

  bool operator==(const ParsedSearch&) const = default;
};

namespace search_messages {
inline constexpr std::string_view kUnclosedQuote = "Guillemet non fermé.";
inline constexpr std::string_view kValueExpected = "Ce filtre attend une valeur.";
inline constexpr std::string_view kMissingBoolean =
    "Le filtre `missing` accepte uniquement `true` ou `false`.";
inline constexpr std::string_view kEmptyTerm = "Le terme de recherche est vide.";
}  // namespace search_messages

// Never fails: every problem becomes a diagnostic and the rest of the text still
// yields its filters. Ill-formed UTF-8 is read as U+FFFD, one per bad byte, so
// every value handed back is valid UTF-8. Only a single value too large for
// ICU's 32-bit lengths (over 512 MiB) throws std::length_error.
ParsedSearch parse_search(std::string_view text);

// The remainder after a prefix, trimmed; on an empty result pushes
// `search_messages::kValueExpected` for the whole token and gives nullopt.
std::optional<std::string> filter_value(std::string_view remainder, std::uint64_t token_offset,
                                        std::uint64_t token_length,
                                        std::vector<SearchDiagnostic>& diagnostics);

void push_diagnostic(std::vector<SearchDiagnostic>& diagnostics, std::string_view message,
                     std::uint64_t offset, std::uint64_t length);

// Membership in the Unicode White_Space set, which splits and trims tokens.
bool is_search_whitespace(char32_t c);

// True when the text holds nothing but White_Space (the item list treats such a
// query like an empty one).
bool is_blank_search_text(std::string_view text);

// Compact JSON, members in wire order: filters/diagnostics; id, kind, value,
// label, negated; offset, length, message.
std::string serialize_parsed_search(const ParsedSearch& search);
std::string serialize_search_filter(const SearchFilter& filter);
std::string serialize_search_diagnostic(const SearchDiagnostic& diagnostic);
std::string serialize_search_filter_kind(SearchFilterKind kind);  // "\"tag\""
std::string serialize_negated_field(bool negated);                // "true" / "false"

}  // namespace korvane::db
