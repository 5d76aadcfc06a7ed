// A whole set of values bound as one JSON array text, so that one statement
// serves the set through json_each(?N) instead of one statement per value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvane::db {

// Builds "[...]" one value at a time.
class JsonList {
 public:
  // Only UTF-8 text survives the trip through JSON byte for byte; callers
  // look other texts up on their own (see `can_carry`).
  static bool can_carry(std::string_view text);

  void add_text(std::string_view text);
  void add_integer(std::int64_t value);

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  // The array text; the list is empty again afterwards.
  std::string take();

 private:
  void separate();
  std::string text_;
  std::size_t count_ = 0;
};

std::string json_integer_list(std::span<const std::int64_t> values);

}  // namespace korvane::db
