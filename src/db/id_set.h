// A set of item ids, for combining the id lists that indexes answer (scopes,
// search terms, tag links) without a lookup per match, and for testing
// membership while SQLite walks a sort index (the korvane_in_ids SQL
// function, see db/library_functions.h).
//
// Its memory follows the ids it holds, not how large they are. Over a
// narrow range of ids (a library whose ids were given in turn) it is one bit
// per id of the range; over a wide one (an id of 2^40 restored from a backup
// beside small ones) a hash table of the 64-id words that hold an id, which
// turns into the bits of the range once they would take no more room.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::db {

class IdSet {
 public:
  // The pointer type SQL functions expect for a bound IdSet.
  static constexpr const char* kPointerType = "korvane_id_set";

  // The ids a set may hold: the smallest and largest id of the library it is
  // made for. Sets combined with each other share one range.
  struct Range {
    std::int64_t smallest = 1;
    std::int64_t largest = 0;  // below smallest: no id at all
    bool operator==(const Range&) const = default;
  };

  // An empty set of ids in the range.
  explicit IdSet(Range range);
  // An empty set of ids in [1, largest_id].
  explicit IdSet(std::int64_t largest_id) : IdSet(Range{1, largest_id}) {}

  // Ids outside the range are ignored (they name no item).
  void add(std::int64_t id) {
    if (id < low_ || id > high_) return;
    word(static_cast<std::uint64_t>(id) >> 6) |= std::uint64_t{1} << (id & 63);
  }

  // Ids kept as runs of bits (the tagged_item_bits table): run r holds the
  // ids r * kRunIds to r * kRunIds + kRunIds - 1, bit k of its byte b
  // standing for the id r * kRunIds + 8 * b + k.
  static constexpr std::int64_t kRunIds = 4096;
  static constexpr std::size_t kRunBytes = kRunIds / 8;
  // Adds the ids of one run's bits; a shorter blob holds the run's first ids.
  void add_run(std::int64_t run, const unsigned char* bits, std::size_t size);
  // Turns the id's bit of its run on or off in kRunBytes bytes.
  static void set_run_bit(unsigned char* bits, std::int64_t id, bool on);

  // Adds every id of the range (to a set not complemented).
  void add_all();

  // With the set complemented, contains() answers for the ids not added.
  void complement() { complemented_ = !complemented_; }
  bool complemented() const { return complemented_; }
  const Range& range() const { return range_; }

  bool contains(std::int64_t id) const {
    if (id < low_ || id > high_) return complemented_;
    const std::uint64_t bits = word_at(static_cast<std::uint64_t>(id) >> 6);
    return ((bits >> (id & 63)) & 1) != static_cast<std::uint64_t>(complemented_);
  }

  // Both on sets over the same range, neither complemented.
  void intersect(const IdSet& other);
  void subtract(const IdSet& other);

  // The number of ids added (of a set that is not complemented).
  std::uint64_t size() const;
  // How many of the other set's ids this one contains.
  std::uint64_t count_common(const IdSet& other) const;

  // "[1,2,3]", ascending, for json_each.
  std::string json_array() const;

  // The distinct values of id >> shift (shift at least 6) over the ids
  // added, ascending, as json_array writes them.
  std::string json_groups(int shift) const;

 private:
  // A word is the 64 ids from 64 k to 64 k + 63, named by k.
  std::uint64_t word_at(std::uint64_t k) const {
    if (dense_) return k >= first_word_ && k - first_word_ < words_.size() ? words_[k - first_word_] : 0;
    return sparse_word(k);
  }
  // The word k, made when absent; k within the range.
  std::uint64_t& word(std::uint64_t k) {
    if (dense_) return words_[k - first_word_];
    return sparse_slot(k);
  }
  std::uint64_t sparse_word(std::uint64_t k) const;
  std::uint64_t& sparse_slot(std::uint64_t k);
  void grow_table();
  void make_dense();
  // Calls visit(k, bits) for every word that may hold an id, in no order.
  template <class Visit>
  void for_each_word(Visit&& visit) const;
  template <class Change>
  void change_each_word(Change&& change);

  Range range_;
  std::int64_t low_;   // the smallest id held, at least 1
  std::int64_t high_;  // the largest id held
  std::uint64_t first_word_ = 0;
  std::uint64_t span_words_ = 0;  // the words from low_ to high_
  bool complemented_ = false;
  bool dense_ = true;
  std::vector<std::uint64_t> words_;  // dense: the words from first_word_ on
  // Sparse: an open-addressed table of words, linearly probed.
  std::vector<std::uint64_t> keys_;  // kNoKey where empty
  std::vector<std::uint64_t> values_;
  std::uint64_t used_ = 0;
  int shift_ = 64;
};

}  // namespace korvane::db
