// A set of item ids as one bit per id up to the largest, for combining the
// id lists that indexes answer (scopes, search terms, tag links) without a
// lookup per match, and for testing membership while SQLite walks a sort
// index (the korvane_in_ids SQL function, see db/library_functions.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::db {

class IdSet {
 public:
  // The pointer type SQL functions expect for a bound IdSet.
  static constexpr const char* kPointerType = "korvane_id_set";

  // An empty set of ids in [1, largest_id].
  explicit IdSet(std::int64_t largest_id);

  // Ids outside the range are ignored (they name no item).
  void add(std::int64_t id) {
    if (id >= 1 && id <= largest_) words_[static_cast<std::size_t>(id) >> 6] |= std::uint64_t{1} << (id & 63);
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

  // With the set complemented, contains() answers for the ids not added.
  void complement() { complemented_ = !complemented_; }
  bool complemented() const { return complemented_; }
  std::int64_t largest() const { return largest_; }

  bool contains(std::int64_t id) const {
    const bool in = id >= 1 && id <= largest_ &&
                    (words_[static_cast<std::size_t>(id) >> 6] >> (id & 63) & 1) != 0;
    return in != complemented_;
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

 private:
  std::int64_t largest_;
  bool complemented_ = false;
  std::vector<std::uint64_t> words_;
};

}  // namespace korvane::db
