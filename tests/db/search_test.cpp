// The search parser is checked against one shared table, tests/data/search_cases.json,
// which the front end's copy of the parser reads too, so both sides agree on every
// token, label, offset and filter id.
//
// Table format (UTF-8 JSON):
//   {
//     "about": text,
//     "cases": [
//       {
//         "name": unique text naming the behaviour,
//         "text": the search text exactly as typed,
//         "filters": [ {"id": text, "kind": "text"|"tag"|"type"|"path"|"missing",
//                       "value": text, "label": text, "negated": bool}, ... ],
//         "diagnostics": [ {"offset": int, "length": int, "message": text}, ... ]
//       }, ...
//     ]
//   }
// Filters are listed in token order and diagnostics in the order they are found.
// Offsets and lengths count UTF-16 code units of "text". Members appear in the
// order the parser writes them on the wire. Invisible characters are written as
// \u escapes; characters above U+FFFF are written as themselves.
#include "db/search.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace korvane::db {
namespace {

using nlohmann::ordered_json;

ordered_json load_cases() {
  std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/tests/data/search_cases.json");
  if (!in) throw std::runtime_error("cannot open tests/data/search_cases.json");
  return ordered_json::parse(in);
}

TEST(SearchParser, EveryTableCaseParsesAndSerialisesAsListed) {
  const ordered_json table = load_cases();
  ASSERT_GE(table.at("cases").size(), 50u);
  for (const ordered_json& c : table.at("cases")) {
    const std::string text = c.at("text").get<std::string>();
    SCOPED_TRACE(c.at("name").get<std::string>());

    // The wire form carries every field, in member order, so comparing it
    // checks values, kinds, ids, labels, offsets and the serialisers at once.
    const ordered_json expected = {{"filters", c.at("filters")}, {"diagnostics", c.at("diagnostics")}};
    const ordered_json actual = ordered_json::parse(serialize_parsed_search(parse_search(text)));
    EXPECT_EQ(actual.dump(), expected.dump());
  }
}

TEST(SearchParser, KindsCarryTheirNamesAndPositions) {
  const ParsedSearch parsed = parse_search("a tag:b type:c path:d missing:false");
  ASSERT_EQ(parsed.filters.size(), 5u);
  const SearchFilterKind kinds[] = {SearchFilterKind::Text, SearchFilterKind::Tag, SearchFilterKind::Type,
                                    SearchFilterKind::Path, SearchFilterKind::Missing};
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(parsed.filters[k].kind, kinds[k]);
    EXPECT_EQ(static_cast<int>(parsed.filters[k].kind), static_cast<int>(k));
  }
}

TEST(SearchParser, WireFormIsCompact) {
  EXPECT_EQ(serialize_parsed_search(parse_search("")), R"({"filters":[],"diagnostics":[]})");
  EXPECT_EQ(serialize_parsed_search(parse_search("-tag:'a\"b")),
            R"({"filters":[{"id":"search-tag-not-3404806854c9a92c-1","kind":"tag","value":"a\"b",)"
            R"("label":"-tag:a\"b","negated":true}],)"
            R"("diagnostics":[{"offset":5,"length":4,"message":"Guillemet non fermé."}]})");
}

// The text normally arrives as valid UTF-8; bytes that are not must still give
// values the JSON writer accepts and offsets the text field can use.
TEST(SearchParser, IllFormedUtf8ReadsAsReplacementCharacters) {
  const ParsedSearch parsed = parse_search("\xFF tag:\xE2\x82 \xED\xA0\x80");
  ASSERT_EQ(parsed.filters.size(), 3u);
  EXPECT_EQ(parsed.filters[0].value, "\xEF\xBF\xBD");
  EXPECT_EQ(parsed.filters[1].value, "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(parsed.filters[1].kind, SearchFilterKind::Tag);
  EXPECT_EQ(parsed.filters[2].value, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(ordered_json::accept(serialize_parsed_search(parsed)));

  const ParsedSearch unclosed = parse_search("\xC3 '");
  ASSERT_EQ(unclosed.diagnostics.size(), 2u);
  EXPECT_EQ(unclosed.diagnostics[0], (SearchDiagnostic{"Guillemet non fermé.", 2, 1}));
}

// Positions count UTF-16 units, as the text field does: one for every
// character of the basic plane, its last (U+FFFF) included, two beyond it.
TEST(SearchParser, PositionsCountOneUnitUpToTheEndOfTheBasicPlane) {
  struct Case {
    const char* text;
    SearchDiagnostic diagnostic;
  };
  const std::string kValue(search_messages::kValueExpected);
  const std::string kQuote(search_messages::kUnclosedQuote);
  const Case cases[] = {
      {"\xEF\xBF\xBF tag:", {kValue, 2, 4}},                       // U+FFFF
      {"\xEF\xBF\xBF\xEF\xBF\xBF tag:", {kValue, 3, 4}},           // two of them
      {"\xED\x9F\xBF\xEE\x80\x80 tag:", {kValue, 3, 4}},           // U+D7FF, U+E000
      {"\xF0\x90\x80\x80 tag:", {kValue, 3, 4}},                   // U+10000
      {"'\xEF\xBF\xBF' tag:", {kValue, 4, 4}},                     // quoted
      {"tag:'\xEF\xBF\xBF\xF4\x8F\xBF\xBF", {kQuote, 4, 4}},       // U+FFFF, U+10FFFF in an open quote
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedSearch parsed = parse_search(c.text);
    ASSERT_EQ(parsed.diagnostics.size(), 1u);
    EXPECT_EQ(parsed.diagnostics[0], c.diagnostic);
  }
}

TEST(SearchParser, BlankTextIsOnlyWhitespace) {
  EXPECT_TRUE(is_blank_search_text(""));
  EXPECT_TRUE(is_blank_search_text(" \t\r\n\xC2\xA0\xE3\x80\x80"));  // NBSP, ideographic space
  EXPECT_FALSE(is_blank_search_text("''"));
  EXPECT_FALSE(is_blank_search_text("type:"));
  EXPECT_FALSE(is_blank_search_text("\xE2\x80\x8B"));  // zero-width space is not White_Space
}

}  // namespace
}  // namespace korvane::db
