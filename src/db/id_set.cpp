#include "db/id_set.h"

#include <algorithm>
#include <bit>

namespace korvane::db {

IdSet::IdSet(std::int64_t largest_id)
    : largest_(std::max<std::int64_t>(largest_id, 0)), words_(static_cast<std::size_t>(largest_ >> 6) + 1, 0) {}

void IdSet::intersect(const IdSet& other) {
  for (std::size_t k = 0; k < words_.size(); ++k) words_[k] &= k < other.words_.size() ? other.words_[k] : 0;
}

void IdSet::subtract(const IdSet& other) {
  const std::size_t n = std::min(words_.size(), other.words_.size());
  for (std::size_t k = 0; k < n; ++k) words_[k] &= ~other.words_[k];
}

std::uint64_t IdSet::size() const {
  std::uint64_t n = 0;
  for (std::uint64_t word : words_) n += static_cast<std::uint64_t>(std::popcount(word));
  return n;
}

std::uint64_t IdSet::count_common(const IdSet& other) const {
  std::uint64_t n = 0;
  const std::size_t common = std::min(words_.size(), other.words_.size());
  for (std::size_t k = 0; k < common; ++k) {
    const std::uint64_t mine = complemented_ ? ~words_[k] : words_[k];
    n += static_cast<std::uint64_t>(std::popcount(mine & other.words_[k]));
  }
  // Past this set's range a complemented set holds every id.
  if (complemented_)
    for (std::size_t k = common; k < other.words_.size(); ++k)
      n += static_cast<std::uint64_t>(std::popcount(other.words_[k]));
  return n;
}

std::string IdSet::json_array() const {
  std::string text = "[";
  for (std::size_t k = 0; k < words_.size(); ++k) {
    for (std::uint64_t word = words_[k]; word != 0; word &= word - 1) {
      if (text.size() > 1) text += ',';
      text += std::to_string(static_cast<std::int64_t>(k * 64 + static_cast<std::size_t>(std::countr_zero(word))));
    }
  }
  text += ']';
  return text;
}

}  // namespace korvane::db
