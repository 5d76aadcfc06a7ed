#include "db/id_set.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace korvane::db {

namespace {

// Up to this many words (512 KB, four million ids) the bits of the whole
// range are kept from the start: every library whose ids were given in turn.
constexpr std::uint64_t kDenseWordsMax = std::uint64_t{1} << 16;

// No word is named so: ids are below 2^63, their words below 2^57.
constexpr std::uint64_t kNoKey = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t kFirstTableSize = 64;
// The table holds at most one word for this many slots.
constexpr std::uint64_t kMaxLoadDivisor = 2;

// The bits of word k that stand for ids in [low, high].
std::uint64_t range_mask(std::uint64_t k, std::int64_t low, std::int64_t high) {
  std::uint64_t mask = ~std::uint64_t{0};
  const auto first = static_cast<std::uint64_t>(low);
  const auto last = static_cast<std::uint64_t>(high);
  if (k == first >> 6) mask &= ~std::uint64_t{0} << (first & 63);
  if (k == last >> 6) mask &= ~std::uint64_t{0} >> (63 - (last & 63));
  return mask;
}

}  // namespace

IdSet::IdSet(Range range) : range_(range), low_(std::max<std::int64_t>(range.smallest, 1)), high_(range.largest) {
  if (high_ < low_) {
    // No id at all: an empty dense set whose words never get asked for.
    low_ = 1;
    high_ = 0;
    return;
  }
  first_word_ = static_cast<std::uint64_t>(low_) >> 6;
  span_words_ = (static_cast<std::uint64_t>(high_) >> 6) - first_word_ + 1;
  if (span_words_ <= kDenseWordsMax) {
    words_.assign(span_words_, 0);
    return;
  }
  dense_ = false;
  keys_.assign(kFirstTableSize, kNoKey);
  values_.assign(kFirstTableSize, 0);
  shift_ = 64 - std::countr_zero(kFirstTableSize);
}

std::uint64_t IdSet::sparse_word(std::uint64_t k) const {
  const std::uint64_t mask = keys_.size() - 1;
  // A probe ends at an empty slot, which the load bound keeps; it also ends
  // once it has seen every slot, so that no table can hold it forever.
  std::uint64_t slot = (k * 0x9E3779B97F4A7C15u) >> shift_;
  for (std::uint64_t seen = 0; seen < keys_.size(); ++seen, slot = (slot + 1) & mask) {
    if (keys_[slot] == k) return values_[slot];
    if (keys_[slot] == kNoKey) return 0;
  }
  return 0;
}

std::uint64_t& IdSet::sparse_slot(std::uint64_t k) {
  // At most half full (kMaxLoadDivisor), so that a probe ends soon; once the words
  // held would fill a quarter of the range, its bits take no more room than
  // the table.
  if ((used_ + 1) * kMaxLoadDivisor > keys_.size()) {
    if ((used_ + 1) * 4 >= span_words_) {
      make_dense();
      return words_[k - first_word_];
    }
    grow_table();
  }
  const std::uint64_t mask = keys_.size() - 1;
  for (std::uint64_t slot = (k * 0x9E3779B97F4A7C15u) >> shift_;; slot = (slot + 1) & mask) {
    if (keys_[slot] == k) return values_[slot];
    if (keys_[slot] == kNoKey) {
      keys_[slot] = k;
      ++used_;
      return values_[slot];
    }
  }
}

void IdSet::grow_table() {
  std::vector<std::uint64_t> keys(keys_.size() * 2, kNoKey);
  std::vector<std::uint64_t> values(keys.size(), 0);
  std::swap(keys, keys_);
  std::swap(values, values_);
  --shift_;
  used_ = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] != kNoKey) sparse_slot(keys[i]) = values[i];
  }
}

void IdSet::make_dense() {
  std::vector<std::uint64_t> words(span_words_, 0);
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] != kNoKey) words[keys_[i] - first_word_] = values_[i];
  }
  words_ = std::move(words);
  keys_ = {};
  values_ = {};
  used_ = 0;
  dense_ = true;
}

void IdSet::add_all() {
  if (high_ < low_) return;
  if (!dense_) make_dense();
  for (std::size_t i = 0; i < words_.size(); ++i) words_[i] = range_mask(first_word_ + i, low_, high_);
}

template <class Visit>
void IdSet::for_each_word(Visit&& visit) const {
  if (dense_) {
    for (std::size_t i = 0; i < words_.size(); ++i) visit(first_word_ + i, words_[i]);
    return;
  }
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] != kNoKey) visit(keys_[i], values_[i]);
  }
}

template <class Change>
void IdSet::change_each_word(Change&& change) {
  if (dense_) {
    for (std::size_t i = 0; i < words_.size(); ++i) words_[i] = change(first_word_ + i, words_[i]);
    return;
  }
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] != kNoKey) values_[i] = change(keys_[i], values_[i]);
  }
}

void IdSet::add_run(std::int64_t run, const unsigned char* bits, std::size_t size) {
  if (run < 0 || run > high_ / kRunIds || (run + 1) * kRunIds <= low_) return;
  const std::uint64_t run_word = static_cast<std::uint64_t>(run * kRunIds) >> 6;
  const std::size_t bytes = std::min(size, kRunBytes);
  for (std::size_t b = 0; b < bytes; b += 8) {
    std::uint64_t bits_of_word = 0;
    for (std::size_t j = 0; j < 8 && b + j < bytes; ++j) bits_of_word |= std::uint64_t{bits[b + j]} << (j * 8);
    if (bits_of_word == 0) continue;
    const std::uint64_t k = run_word + b / 8;
    // As add(): no id outside the range.
    bits_of_word &= range_mask(k, low_, high_);
    if (k < first_word_ || k >= first_word_ + span_words_ || bits_of_word == 0) continue;
    word(k) |= bits_of_word;
  }
}

void IdSet::set_run_bit(unsigned char* bits, std::int64_t id, bool on) {
  if (id < 1) return;
  const auto offset = static_cast<std::size_t>(id % kRunIds);
  const auto mask = static_cast<unsigned char>(1u << (offset % 8));
  unsigned char& byte = bits[offset / 8];
  byte = on ? static_cast<unsigned char>(byte | mask) : static_cast<unsigned char>(byte & ~mask);
}

void IdSet::intersect(const IdSet& other) {
  if (dense_ && other.dense_ && first_word_ == other.first_word_ && words_.size() == other.words_.size()) {
    for (std::size_t i = 0; i < words_.size(); ++i) words_[i] &= other.words_[i];
    return;
  }
  change_each_word([&](std::uint64_t k, std::uint64_t bits) { return bits & other.word_at(k); });
}

void IdSet::subtract(const IdSet& other) {
  if (dense_ && other.dense_ && first_word_ == other.first_word_ && words_.size() == other.words_.size()) {
    for (std::size_t i = 0; i < words_.size(); ++i) words_[i] &= ~other.words_[i];
    return;
  }
  change_each_word([&](std::uint64_t k, std::uint64_t bits) { return bits & ~other.word_at(k); });
}

std::uint64_t IdSet::size() const {
  std::uint64_t n = 0;
  for_each_word([&](std::uint64_t, std::uint64_t bits) { n += static_cast<std::uint64_t>(std::popcount(bits)); });
  return n;
}

std::uint64_t IdSet::count_common(const IdSet& other) const {
  std::uint64_t n = 0;
  // Outside this set's words a complemented set holds every id.
  other.for_each_word([&](std::uint64_t k, std::uint64_t bits) {
    const std::uint64_t mine = complemented_ ? ~word_at(k) : word_at(k);
    n += static_cast<std::uint64_t>(std::popcount(mine & bits));
  });
  return n;
}

std::string IdSet::json_groups(int shift) const {
  std::vector<std::uint64_t> groups;
  for_each_word([&](std::uint64_t k, std::uint64_t bits) {
    if (bits != 0) groups.push_back(k >> (shift - 6));
  });
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  std::string text = "[";
  for (const std::uint64_t group : groups) {
    if (text.size() > 1) text += ',';
    text += std::to_string(group);
  }
  text += ']';
  return text;
}

std::string IdSet::json_array() const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> held;
  if (!dense_) {
    held.reserve(used_);
    for_each_word([&](std::uint64_t k, std::uint64_t bits) {
      if (bits != 0) held.emplace_back(k, bits);
    });
    std::sort(held.begin(), held.end());
  }
  std::string text = "[";
  auto put = [&](std::uint64_t k, std::uint64_t bits) {
    for (; bits != 0; bits &= bits - 1) {
      if (text.size() > 1) text += ',';
      text += std::to_string(static_cast<std::int64_t>(k * 64 + static_cast<std::uint64_t>(std::countr_zero(bits))));
    }
  };
  if (dense_) {
    for_each_word(put);
  } else {
    for (const auto& [k, bits] : held) put(k, bits);
  }
  text += ']';
  return text;
}

}  // namespace korvane::db
