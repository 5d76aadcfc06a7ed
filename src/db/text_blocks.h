// The searchable text of the items in blocks: one row of `item_text_blocks`
// holds the case-folded key and extension and the name of up to kBlockIds
// items of consecutive ids, so that a search term's exact matches among a
// million items are one pass over about 70 MB of mapped pages, where the
// trigram index pays per match (a term held by half the library costs it
// several hundred milliseconds).
//
// NOTES ON THE DESIGN
// 1. A block is built from `items` alone (korvane_text_block, in id order);
//    the triggers only list the block of each written row in
//    `item_text_pending`, and a reader takes a listed block's items from
//    `items` instead of its row. So a block row is either current or listed.
// 2. The lists are emptied by rebuilding their blocks: by the search index's
//    flush (the batch writer's, which also rebuilds every block at or above
//    its first new id) and by the rebuild of the derived structures.
// 3. A text holds the folded key, kSearchTextEnd, the folded extension and
//    kSearchTextEnd: a term without that mark cannot span two texts.
// 4. A connection that scans the blocks twice in one state of the library
//    copies the current ones into memory in the second scan (up to
//    kHeldBlocksMax bytes) and reads that copy until the library changes
//    (another connection's commit, or a row it writes itself). Stepping the
//    rows costs each block a copy out of its overflow pages; and the read
//    connection maps at most 2 GiB of the file (the system library's
//    ceiling), so in a larger library the blocks, written after the rows,
//    cost a system call a page besides. The first scan after a change only
//    reads, so a search just after a write pays no copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/id_set.h"
#include "db/sqlite.h"

namespace korvane::db {

// Ids per block: a block's row is about 9 KB, so a reader steps 8,000 rows
// for a million items, and a pending block costs it 128 row reads.
inline constexpr std::int64_t kBlockIds = 128;
inline constexpr int kBlockShift = 7;
static_assert(std::int64_t{1} << kBlockShift == kBlockIds);

// The most the blocks held in memory take (about 4.5 million items); a
// larger library reads them from the file at each scan.
inline constexpr std::uint64_t kHeldBlocksMax = std::uint64_t{384} << 20;

// Builds one block's blob from its items, added in any order.
class TextBlockBuilder {
 public:
  void add(std::int64_t id, std::string_view folded_key, std::string_view folded_extension, std::string_view name);
  std::string finish();

 private:
  struct Entry {
    std::int64_t id;
    std::string text, name;
  };
  std::vector<Entry> entries_;
};

// Rebuilds the pending blocks and every block from that of the id after
// `highest` on (all of them from 0), and empties the pending list.
DbStatus rebuild_text_blocks(Connection& connection, std::int64_t highest);

// Whether the scan can answer a term: one without the end mark.
bool text_scan_serves(std::string_view folded_term);

// The names of items met in the blocks, kept so that their name order can
// be read without stepping the blocks again.
class BlockNames {
 public:
  // Every name added is kept; or, for a scan whose matches are the list's
  // own (nothing narrows them after it), only those that can still be among
  // the first `keep` in the order `asc`, so that the rest cost one
  // comparison each.
  BlockNames() = default;
  BlockNames(bool asc, std::size_t keep) : asc_(asc), keep_(keep) {}

  void add(std::int64_t id, std::string_view name);
  // Whether every name is kept (see hold).
  bool keeps_all() const { return keep_ == 0; }
  // The names of many items of one block, held in one stretch: copied at
  // once, each item then named by where its name lies in the stretch
  // (when every name is kept).
  std::uint32_t hold(std::string_view stretch) {
    const auto base = static_cast<std::uint32_t>(names_.size());
    names_.append(stretch);
    return base;
  }
  void add_held(std::int64_t id, std::uint32_t begin, std::uint32_t size) {
    ++seen_;
    entries_.push_back(Entry{id, begin, size});
  }
  bool empty() const { return seen_ == 0; }
  // Room for about that many names, so that a large scan does not copy them
  // again as they grow.
  void reserve(std::size_t names) {
    if (!keeps_all()) return;
    entries_.reserve(names);
    names_.reserve(names * kNameBytes);
  }
  static constexpr std::size_t kNameBytes = 24;

  // The first `count` of the ids added that `matches` contains, in name
  // order (SQLite's NOCASE, then id; `asc` or its reverse); none when they
  // cannot tell: some id of `matches` was not added, or (keeping the first
  // only) another order or more ids are asked, or not every id added is in
  // `matches`.
  std::optional<std::vector<std::int64_t>> first_in_order(const IdSet& matches, std::uint64_t total, bool asc,
                                                          std::uint64_t count) const;

 private:
  struct Entry {
    std::int64_t id;
    std::uint32_t begin, size;
  };
  std::string_view name(const Entry& e) const { return std::string_view(names_).substr(e.begin, e.size); }
  void keep_best();

  bool asc_ = true;
  std::size_t keep_ = 0;
  std::uint64_t seen_ = 0;
  std::string names_;
  std::vector<Entry> entries_;
  // Keeping the first only: the last of them so far, once there are enough.
  std::optional<std::pair<std::string, std::int64_t>> bound_;
};

// Adds to `into` every item whose folded key or extension contains the
// folded term; `within`, when given, limits the items looked at; `names`,
// when given, receives the name of each item added.
DbStatus scan_text_blocks(Connection& connection, std::string_view folded_term, IdSet& into,
                          const IdSet* within = nullptr, BlockNames* names = nullptr);

// The share of the items in every `every`th current block whose folded key
// or extension contains the folded term (0 with no such block): an estimate
// of how common the term is, for a `every`th of a scan's cost.
DbResult<double> sample_text_blocks(Connection& connection, std::string_view folded_term, std::int64_t every);

// The ids at positions [offset, offset + count) of the matches in name order
// (SQLite's NOCASE, then id; `asc` or its reverse), from the blocks' names.
DbResult<std::vector<std::int64_t>> name_order_ids(Connection& connection, const IdSet& matches, bool asc,
                                                   std::uint64_t offset, std::uint64_t count);

// The substring search the scan uses (exposed for its test): the first
// position of `needle` in `haystack` at or after `from`, or npos.
std::size_t find_text(std::string_view haystack, std::string_view needle, std::size_t from = 0);

}  // namespace korvane::db
