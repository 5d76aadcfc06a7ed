/*
 * Runs one table through the base64 encoder and back through the decoder, then lists spellings
 * that the decoder has to refuse by returning no value.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace korvane {
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

TEST(Base64, UsesTheStandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(base64_encode(bytes_of(in)), want) << in;
    EXPECT_EQ(base64_decode(want), bytes_of(in)) << want;
  }
}

TEST(Base64, PaddedDecodingRefusesEveryOtherSpelling) {
  // "Zh==" has valid length and padding, but h is 33, binary 100001, and its four spare low bits
  // must be zero; "Zg==" is the one spelling of "f".
  for (const char* text : {"Zg", "Zg=", "Zg===", "Z===", "====", "Zm8", "Zm8==", "Z=g=", "Zh==", "Zm9=",
                           "Zm 9", "Zm9v\n"}) {
    EXPECT_FALSE(base64_decode(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace korvane
