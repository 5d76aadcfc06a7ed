#include "db/id_set.h"

#include <algorithm>
#include <bit>

namespace korvane::db {

IdSet::IdSet(std::int64_t largest_id)
    : largest_(std::max<std::int64_t>(largest_id, 0)), words_(static_cast<std::size_t>(largest_ >> 6) + 1, 0) {}

void IdSet::add_run(std::int64_t run, const unsigned char* bits, std::size_t size) {
  if (run < 0 || run > largest_ / kRunIds) return;
  const std::size_t first_word = static_cast<std::size_t>(run * kRunIds) >> 6;
  for (std::size_t b = 0; b < std::min(size, kRunBytes); ++b) {
    if (bits[b] == 0) continue;
    const std::size_t word = first_word + b / 8;
    if (word >= words_.size()) break;
    words_[word] |= std::uint64_t{bits[b]} << (b % 8 * 8);
  }
  // As add(): no id 0, none above the largest.
  words_[0] &= ~std::uint64_t{1};
  const int used = static_cast<int>(largest_ & 63) + 1;
  if (used < 64) words_.back() &= (std::uint64_t{1} << used) - 1;
}

void IdSet::set_run_bit(unsigned char* bits, std::int64_t id, bool on) {
  if (id < 1) return;
  const auto offset = static_cast<std::size_t>(id % kRunIds);
  const auto mask = static_cast<unsigned char>(1u << (offset % 8));
  unsigned char& byte = bits[offset / 8];
  byte = on ? static_cast<unsigned char>(byte | mask) : static_cast<unsigned char>(byte & ~mask);
}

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
