#include "db/text_blocks.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace korvane::db {
namespace {

// The vectorised search finds what a plain search finds, at every length of
// needle and haystack around its sixteen-byte steps, from any start.
TEST(TextBlocks, TheSubstringSearchFindsWhatAPlainSearchFinds) {
  struct Case {
    std::string haystack, needle;
  };
  const Case cases[] = {
      {"", "a"},
      {"a", "a"},
      {"abc", "abcd"},
      {"0123456789abcdef", "f"},
      {"0123456789abcdefg", "fg"},
      {"0123456789abcdef0123456789abcdef", "ef0"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "aab"},
      {"/bench/root-1/\x01pdf\x01/bench/root-12/", "root-12"},
      {std::string("x\0y\0z", 5), std::string("\0z", 2)},
      {"été/École/\xc3\xa9t\xc3", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) {
    for (std::size_t from = 0; from <= c.haystack.size() + 1; ++from)
      EXPECT_EQ(find_text(c.haystack, c.needle, from), std::string_view(c.haystack).find(c.needle, from))
          << c.haystack << " / " << c.needle << " from " << from;
  }
  // Random texts over a small alphabet, so that partial matches abound.
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    auto text = [&](std::size_t n) {
      std::string out;
      for (std::size_t k = 0; k < n; ++k) out += "abc/"[random() % 4];
      return out;
    };
    const std::string haystack = text(random() % 70);
    const std::string needle = text(1 + random() % 6);
    const std::size_t from = random() % (haystack.size() + 1);
    ASSERT_EQ(find_text(haystack, needle, from), std::string_view(haystack).find(needle, from))
        << haystack << " / " << needle << " from " << from;
  }
}

}  // namespace
}  // namespace korvane::db
