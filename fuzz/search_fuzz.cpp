// Feeds arbitrary bytes to the search parser. Beyond crashes and sanitizer
// reports it checks what the callers rely on: diagnostics stay inside the text
// (in UTF-16 units), values are valid non-empty UTF-8, ids have their shape,
// and the wire form is JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/search.h"
#include "core/utf8.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane::db;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ParsedSearch parsed = parse_search(text);
  const std::uint64_t units = korvane::utf16_length(korvane::to_valid_utf8(text));

  for (const SearchDiagnostic& d : parsed.diagnostics) {
    require(d.length > 0);
    require(d.offset < units && d.length <= units - d.offset);
  }
  for (const SearchFilter& f : parsed.filters) {
    require(!f.value.empty() && korvane::is_valid_utf8(f.value));
    require(!f.negated || f.kind == SearchFilterKind::Tag);
    std::string id_prefix = "search-";
    id_prefix += search_filter_kind_name(f.kind);
    id_prefix += f.negated ? "-not-" : "-is-";
    require(starts_with(f.id, id_prefix));
    require(ends_with(f.label, f.value));
    if (f.kind == SearchFilterKind::Missing) require(f.value == "true" || f.value == "false");
  }
  if (is_blank_search_text(text)) require(parsed.filters.empty() && parsed.diagnostics.empty());
  require(nlohmann::json::accept(serialize_parsed_search(parsed)));
  require(parse_search(text) == parsed);
  return 0;
}
