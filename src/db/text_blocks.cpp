#include "db/text_blocks.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "db/library_functions.h"
#include "core/names.h"

namespace korvane::db {

namespace {

// Layout of a block's blob, little-endian:
//   u32 n | i64 id[n] ascending | u32 text_end[n] | u32 name_end[n] | texts | names
// where item k's text is texts[text_end[k-1], text_end[k]) and likewise its name.
void put_u32(std::string& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out += static_cast<char>(v >> (8 * k) & 0xFF);
}

void put_i64(std::string& out, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  for (int k = 0; k < 8; ++k) out += static_cast<char>(u >> (8 * k) & 0xFF);
}

std::uint32_t get_u32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::int64_t get_i64(const unsigned char* p) {
  std::uint64_t u = 0;
  for (int k = 7; k >= 0; --k) u = u << 8 | p[k];
  return static_cast<std::int64_t>(u);
}

// Derived from the rows, so mended by the index rebuild, as the error says.
DbError damaged() { return DbError{DbError::Kind::Sqlite, SQLITE_CORRUPT_INDEX, "damaged text block"}; }

// A block read in place; every offset is checked before use, so a damaged
// row is refused rather than read out of bounds.
struct BlockView {
  std::uint32_t n = 0;
  const unsigned char* ids = nullptr;
  const unsigned char* text_ends = nullptr;
  const unsigned char* name_ends = nullptr;
  std::string_view texts, names;

  static DbResult<BlockView> of(const void* data, std::size_t size) {
    BlockView v;
    const auto* p = static_cast<const unsigned char*>(data);
    if (size < 4) return damaged();
    v.n = get_u32(p);
    if (v.n > kBlockIds) return damaged();
    const std::size_t header = 4 + std::size_t{v.n} * 16;
    if (size < header) return damaged();
    v.ids = p + 4;
    v.text_ends = v.ids + std::size_t{v.n} * 8;
    v.name_ends = v.text_ends + std::size_t{v.n} * 4;
    std::uint32_t last_text = 0, last_name = 0;
    for (std::uint32_t k = 0; k < v.n; ++k) {
      const std::uint32_t t = get_u32(v.text_ends + k * 4), m = get_u32(v.name_ends + k * 4);
      if (t < last_text || m < last_name) return damaged();
      last_text = t;
      last_name = m;
    }
    if (size - header != std::size_t{last_text} + last_name) return damaged();
    const char* bytes = reinterpret_cast<const char*>(p + header);
    v.texts = std::string_view(bytes, last_text);
    v.names = std::string_view(bytes + last_text, last_name);
    return v;
  }
  std::int64_t id(std::uint32_t k) const { return get_i64(ids + std::size_t{k} * 8); }
  std::uint32_t text_end(std::uint32_t k) const { return get_u32(text_ends + std::size_t{k} * 4); }
  std::string_view name(std::uint32_t k) const {
    const std::uint32_t begin = k == 0 ? 0 : get_u32(name_ends + std::size_t{k - 1} * 4);
    return names.substr(begin, get_u32(name_ends + std::size_t{k} * 4) - begin);
  }
};

// SQLite's NOCASE: ASCII letters folded byte by byte, then the shorter first.
int nocase_compare(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : static_cast<int>(c); };
  std::size_t k = 0;
  while (k < n) {
    // Names in one list mostly share their first bytes: eight equal bytes
    // at a time, folding only where they differ.
    if (k + 8 <= n) {
      std::uint64_t x = 0, y = 0;
      std::memcpy(&x, a.data() + k, 8);
      std::memcpy(&y, b.data() + k, 8);
      if (x == y) {
        k += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) k += static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
    }
    const int d = fold(static_cast<unsigned char>(a[k])) - fold(static_cast<unsigned char>(b[k]));
    if (d != 0) return d;
    ++k;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The blocks whose rows are current (see note 1), and the rows of the others.
constexpr std::string_view kCurrentBlocks =
    "SELECT block, data FROM item_text_blocks WHERE block NOT IN (SELECT block FROM item_text_pending) "
    "ORDER BY block";
constexpr std::string_view kPendingItems =
    "SELECT i.id, i.normalized_path, i.extension, i.name FROM item_text_pending p "
    "JOIN items i ON i.id BETWEEN p.block * 128 AND p.block * 128 + 127";
static_assert(kBlockIds == 128, "the statement above spells the block size");

std::string_view column_text(Statement& statement, int column) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement.raw(), column));
  if (bytes == nullptr) return {};
  return std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement.raw(), column)));
}

// The current blocks of one state of the library, copied into memory by the
// connection that scans them (see note 4).
struct HeldBlocks {
  std::int64_t data_version = 0;  // commits of other connections
  std::int64_t changes = 0;       // rows this connection wrote
  bool complete = false;          // every current block of that state copied
  // The blobs, in chunks that never move once written (so the views stay
  // where they point), kept from one state to the next so that the copy
  // after a change writes into memory already faulted in.
  std::vector<std::string> chunks;
  std::size_t used_chunks = 0;
  std::uint64_t bytes = 0;
  std::vector<std::int64_t> numbers;  // ascending
  std::vector<BlockView> views;       // one per number
  // The block at which a copy last passed kHeldBlocksMax: while the blocks
  // reach as far, none is copied (each try would take and free that much).
  std::optional<std::int64_t> overflow_at;
  // The state last scanned from the rows: the first scan of a state reads
  // the rows alone, so that a library written between two searches costs
  // the search after the write no copy; the second copies them.
  std::optional<std::pair<std::int64_t, std::int64_t>> scanned;

  static constexpr std::size_t kChunkBytes = std::size_t{4} << 20;

  void clear() {
    complete = false;
    used_chunks = 0;
    bytes = 0;
    numbers.clear();
    views.clear();
  }
  // A copy of the blob, or none past kHeldBlocksMax.
  const char* copy(const char* data, std::size_t size) {
    if (bytes + size > kHeldBlocksMax) return nullptr;
    if (used_chunks == 0 || chunks[used_chunks - 1].size() + size > chunks[used_chunks - 1].capacity()) {
      if (used_chunks == chunks.size()) chunks.emplace_back();
      std::string& chunk = chunks[used_chunks++];
      chunk.clear();
      chunk.reserve(std::max(kChunkBytes, size));
    }
    std::string& chunk = chunks[used_chunks - 1];
    const std::size_t at = chunk.size();
    chunk.append(data, size);
    bytes += size;
    return chunk.data() + at;
  }
  void release() {
    clear();
    std::vector<std::string>().swap(chunks);
    std::vector<BlockView>().swap(views);
    std::vector<std::int64_t>().swap(numbers);
  }
};

struct LibraryVersion {
  std::int64_t data_version = 0;
  std::int64_t changes = 0;
};

DbResult<LibraryVersion> library_version(Connection& connection) {
  auto version = KV_TRY(connection.prepare("PRAGMA data_version"));
  KV_CHECK(version.step_row());
  return LibraryVersion{KV_TRY(version.int64(0)), static_cast<std::int64_t>(sqlite3_total_changes64(connection.raw()))};
}

// The held blocks when they are a complete copy of the library's present
// state, else none. Read in the caller's snapshot.
DbResult<const HeldBlocks*> current_held(Connection& connection) {
  const auto* held = static_cast<const HeldBlocks*>(connection.blocks_state().get());
  if (held == nullptr || !held->complete) return nullptr;
  const LibraryVersion version = KV_TRY(library_version(connection));
  if (held->data_version != version.data_version || held->changes != version.changes) return nullptr;
  return held;
}

// Calls f(view) for every current block: from the held copy when it is
// current, else from the rows, copying them as they are read. The version
// is read before the rows, so a copy is never older than the state it is
// kept for.
template <typename F>
DbStatus for_each_block(Connection& connection, F&& f) {
  if (const HeldBlocks* held = KV_TRY(current_held(connection))) {
    for (const BlockView& view : held->views) f(view);
    return {};
  }
  auto& state = connection.blocks_state();
  if (!state) state = std::make_shared<HeldBlocks>();
  auto& held = *static_cast<HeldBlocks*>(state.get());
  held.clear();
  const LibraryVersion version = KV_TRY(library_version(connection));
  held.data_version = version.data_version;
  held.changes = version.changes;
  bool copying = held.scanned == std::pair{version.data_version, version.changes};
  held.scanned.emplace(version.data_version, version.changes);
  if (copying && held.overflow_at) {
    auto last = KV_TRY(connection.prepare("SELECT MAX(block) FROM item_text_blocks"));
    KV_CHECK(last.step_row());
    copying = KV_TRY(last.optional_int64(0)).value_or(-1) < *held.overflow_at;
  }
  auto blocks = KV_TRY(connection.prepare(kCurrentBlocks));
  while (KV_TRY(blocks.step())) {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(blocks.raw(), 1));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(blocks.raw(), 1));
    const char* copied = copying ? held.copy(data, size) : nullptr;
    if (copied == nullptr) {
      if (copying) {
        // Too large to hold: read from the file.
        held.release();
        held.overflow_at = sqlite3_column_int64(blocks.raw(), 0);
      }
      copying = false;
      f(KV_TRY(BlockView::of(data, size)));
      continue;
    }
    held.numbers.push_back(sqlite3_column_int64(blocks.raw(), 0));
    held.views.push_back(KV_TRY(BlockView::of(copied, size)));
    f(held.views.back());
  }
  held.complete = copying;
  if (held.complete) held.overflow_at.reset();
  return {};
}

// (name, id) in the list's name order, or its reverse.
bool name_before(std::string_view a_name, std::int64_t a_id, std::string_view b_name, std::int64_t b_id, bool asc) {
  const int c = nocase_compare(a_name, b_name);
  if (c != 0) return asc ? c < 0 : c > 0;
  return asc ? a_id < b_id : a_id > b_id;
}

}  // namespace

void TextBlockBuilder::add(std::int64_t id, std::string_view folded_key, std::string_view folded_extension,
                           std::string_view name) {
  std::string text;
  text.reserve(folded_key.size() + folded_extension.size() + 2);
  text.append(folded_key).append(1, kSearchTextEnd).append(folded_extension).append(1, kSearchTextEnd);
  entries_.push_back(Entry{id, std::move(text), std::string(name)});
}

std::string TextBlockBuilder::finish() {
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(entries_.size()));
  for (const auto& e : entries_) put_i64(out, e.id);
  std::uint32_t end = 0;
  for (const auto& e : entries_) put_u32(out, end += static_cast<std::uint32_t>(e.text.size()));
  end = 0;
  for (const auto& e : entries_) put_u32(out, end += static_cast<std::uint32_t>(e.name.size()));
  for (const auto& e : entries_) out += e.text;
  for (const auto& e : entries_) out += e.name;
  entries_.clear();
  return out;
}

DbStatus rebuild_text_blocks(Connection& connection, std::int64_t highest) {
  const std::int64_t first_new = (std::max<std::int64_t>(highest, 0) + 1) >> kBlockShift;
  auto clear = KV_TRY(connection.prepare(
      "DELETE FROM item_text_blocks WHERE block >= ?1 OR block IN (SELECT block FROM item_text_pending)"));
  clear.bind(1, first_new);
  KV_CHECK(clear.run());
  auto pending = KV_TRY(connection.prepare(
      "INSERT INTO item_text_blocks (block, data) "
      "SELECT p.block, korvane_text_block(i.id, i.normalized_path, i.extension, i.name) FROM item_text_pending p "
      "JOIN items i ON i.id BETWEEN p.block * 128 AND p.block * 128 + 127 WHERE p.block < ?1 GROUP BY p.block"));
  pending.bind(1, first_new);
  KV_CHECK(pending.run());
  // In id order, a block at a time, so no sort of the rows is needed.
  auto rows = KV_TRY(connection.prepare(
      "SELECT id, normalized_path, extension, name FROM items WHERE id >= ?1 * 128 ORDER BY id"));
  rows.bind(1, first_new);
  auto insert = KV_TRY(connection.prepare("INSERT INTO item_text_blocks (block, data) VALUES (?1, ?2)"));
  TextBlockBuilder builder;
  std::int64_t block = -1;
  auto write = [&]() -> DbStatus {
    if (block < 0) return {};
    const std::string data = builder.finish();
    insert.bind(1, block);
    sqlite3_bind_blob64(insert.raw(), 2, data.data(), data.size(), SQLITE_STATIC);
    KV_CHECK(insert.run());
    insert.reset();
    return {};
  };
  while (KV_TRY(rows.step())) {
    const std::int64_t id = sqlite3_column_int64(rows.raw(), 0);
    if (id >> kBlockShift != block) {
      KV_CHECK(write());
      block = id >> kBlockShift;
    }
    builder.add(id, case_fold(column_text(rows, 1)), case_fold(column_text(rows, 2)), column_text(rows, 3));
  }
  KV_CHECK(write());
  return connection.exec("DELETE FROM item_text_pending");
}

bool text_scan_serves(std::string_view folded_term) {
  return !folded_term.empty() && folded_term.find(kSearchTextEnd) == std::string_view::npos;
}

namespace {

// Whether the bytes between the first and the last of the needle match at
// `at`; terms are short, so a loop beats a call to memcmp.
bool same_middle(const char* at, std::string_view needle) {
  for (std::size_t k = 1; k + 1 < needle.size(); ++k)
    if (at[k] != needle[k]) return false;
  return true;
}

}  // namespace

std::size_t find_text(std::string_view haystack, std::string_view needle, std::size_t from) {
  const std::size_t m = needle.size();
  if (m == 0) return from <= haystack.size() ? from : std::string_view::npos;
  if (haystack.size() < m || from > haystack.size() - m) return std::string_view::npos;
  const char* h = haystack.data();
  const std::size_t last = haystack.size() - m;  // the last start that fits
  std::size_t k = from;
#if defined(__SSE2__)
  // Candidates are the starts where both the needle's first and last bytes
  // sit, sixteen starts at a time; each is then compared whole.
  const __m128i first = _mm_set1_epi8(needle.front());
  const __m128i final = _mm_set1_epi8(needle.back());
  for (; k + 16 <= last + 1; k += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + k));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + k + m - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, final))));
    while (mask != 0) {
      const std::size_t at = k + static_cast<std::size_t>(__builtin_ctz(mask));
      if (same_middle(h + at, needle)) return at;
      mask &= mask - 1;
    }
  }
#endif
  for (; k <= last; ++k)
    if (h[k] == needle.front() && std::memcmp(h + k, needle.data(), m) == 0) return k;
  return std::string_view::npos;
}

DbStatus scan_text_blocks(Connection& connection, std::string_view folded_term, IdSet& into, const IdSet* within,
                          BlockNames* names) {
  // A block's matched items, whose names are kept after its scan: the
  // block's names at once when nearly all of them matched, else one by one.
  std::uint32_t matched[kBlockIds];
  KV_CHECK(for_each_block(connection, [&](const BlockView& block) {
    std::uint32_t item = 0;
    std::uint32_t held = 0;
    std::size_t at = 0;
    const auto keep_names = [&] {
      if (names == nullptr || held == 0) return;
      if (held * 4 < block.n * 3 || !names->keeps_all()) {
        for (std::uint32_t k = 0; k < held; ++k) names->add(block.id(matched[k]), block.name(matched[k]));
        return;
      }
      const std::uint32_t base = names->hold(block.names);
      for (std::uint32_t k = 0; k < held; ++k) {
        const std::string_view name = block.name(matched[k]);
        names->add_held(block.id(matched[k]), base + static_cast<std::uint32_t>(name.data() - block.names.data()),
                        static_cast<std::uint32_t>(name.size()));
      }
    };
    while ((at = find_text(block.texts, folded_term, at)) != std::string_view::npos) {
      // The item holding the match, then on past its text: one is enough.
      while (item < block.n && block.text_end(item) <= at) ++item;
      if (item == block.n) break;
      if (within == nullptr || within->contains(block.id(item))) {
        into.add(block.id(item));
        matched[held++] = item;
        ++item;
      } else {
        // On to the next item looked at: a common term would otherwise
        // stop at every text it passes.
        do {
          ++item;
        } while (item < block.n && !within->contains(block.id(item)));
      }
      if (item == block.n) break;
      at = block.text_end(item - 1);
    }
    keep_names();
  }));
  auto pending = KV_TRY(connection.prepare(kPendingItems));
  const std::string term(folded_term);
  while (KV_TRY(pending.step())) {
    const std::int64_t id = sqlite3_column_int64(pending.raw(), 0);
    if (within != nullptr && !within->contains(id)) continue;
    if (case_fold(column_text(pending, 1)).find(term) != std::string::npos ||
        case_fold(column_text(pending, 2)).find(term) != std::string::npos) {
      into.add(id);
      if (names != nullptr) names->add(id, column_text(pending, 3));
    }
  }
  return {};
}

DbResult<double> sample_text_blocks(Connection& connection, std::string_view folded_term, std::int64_t every) {
  std::uint64_t items = 0, matched = 0;
  auto sample = [&](const BlockView& block) {
    items += block.n;
    std::uint32_t item = 0;
    std::size_t at = 0;
    while ((at = find_text(block.texts, folded_term, at)) != std::string_view::npos) {
      while (item < block.n && block.text_end(item) <= at) ++item;
      if (item == block.n) break;
      ++matched;
      at = block.text_end(item++);
    }
  };
  const auto share = [&] {
    return items == 0 ? 0.0 : static_cast<double>(matched) / static_cast<double>(items);
  };
  if (const HeldBlocks* held = KV_TRY(current_held(connection))) {
    for (std::size_t k = 0; k < held->numbers.size(); ++k)
      if (held->numbers[k] % every == 0) sample(held->views[k]);
    return share();
  }
  // Each sampled block looked up by its number: a walk of every row to test
  // its number would cost a tenth of a scan.
  auto blocks = KV_TRY(connection.prepare(
      "WITH RECURSIVE sample(block) AS (SELECT 0 UNION ALL SELECT block + ?1 FROM sample "
      "WHERE block + ?1 <= (SELECT MAX(block) FROM item_text_blocks)) "
      "SELECT b.data FROM sample s CROSS JOIN item_text_blocks b ON b.block = s.block "
      "WHERE s.block NOT IN (SELECT block FROM item_text_pending)"));
  blocks.bind(1, every);
  while (KV_TRY(blocks.step())) {
    const void* data = sqlite3_column_blob(blocks.raw(), 0);
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(blocks.raw(), 0));
    sample(KV_TRY(BlockView::of(data, size)));
  }
  return share();
}

void BlockNames::add(std::int64_t id, std::string_view name) {
  ++seen_;
  if (!keeps_all() && bound_ && !name_before(name, id, bound_->first, bound_->second, asc_)) return;
  entries_.push_back(Entry{id, static_cast<std::uint32_t>(names_.size()), static_cast<std::uint32_t>(name.size())});
  names_.append(name);
  if (!keeps_all() && entries_.size() >= 2 * keep_ + 64) keep_best();
}

// The best keep_ of the entries, in linear time, their names copied afresh;
// the last of them bounds what is added next.
void BlockNames::keep_best() {
  auto before = [&](const Entry& a, const Entry& b) { return name_before(name(a), a.id, name(b), b.id, asc_); };
  std::nth_element(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(keep_ - 1), entries_.end(), before);
  entries_.resize(keep_);
  std::string names;
  names.reserve(keep_ * kNameBytes);
  for (Entry& e : entries_) {
    const std::string_view n = name(e);
    e.begin = static_cast<std::uint32_t>(names.size());
    names.append(n);
  }
  names_ = std::move(names);
  const Entry& last = *std::max_element(entries_.begin(), entries_.end(), before);
  bound_.emplace(std::string(name(last)), last.id);
}

std::optional<std::vector<std::int64_t>> BlockNames::first_in_order(const IdSet& matches, std::uint64_t total,
                                                                    bool asc, std::uint64_t count) const {
  if (!keeps_all() && (asc != asc_ || count > keep_ || seen_ != total)) return std::nullopt;
  auto before = [&](std::uint32_t a, std::uint32_t b) {
    return name_before(name(entries_[a]), entries_[a].id, name(entries_[b]), entries_[b].id, asc);
  };
  // The best `count` so far, among up to twice as many kept: when the list
  // is full the better half is chosen in linear time, and its last entry
  // turns away every later one that does not come before it. A sorted run
  // of names, the most common layout, would make a heap pay every entry.
  std::vector<std::uint32_t> kept;
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(count, entries_.size()));
  kept.reserve(2 * keep + 64);
  std::optional<std::uint32_t> bound;
  std::uint64_t held = 0;
  for (std::uint32_t k = 0; k < entries_.size(); ++k) {
    if (!matches.contains(entries_[k].id)) {
      if (!keeps_all()) return std::nullopt;
      continue;
    }
    ++held;
    if (keep == 0 || (bound && !before(k, *bound))) continue;
    kept.push_back(k);
    if (kept.size() >= 2 * keep + 64) {
      std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(keep - 1), kept.end(), before);
      kept.resize(keep);
      bound = kept.back();
    }
  }
  if (keeps_all() && held != total) return std::nullopt;
  std::sort(kept.begin(), kept.end(), before);
  if (kept.size() > keep) kept.resize(keep);
  std::vector<std::int64_t> ids;
  ids.reserve(kept.size());
  for (std::uint32_t k : kept) ids.push_back(entries_[k].id);
  return ids;
}

DbResult<std::vector<std::int64_t>> name_order_ids(Connection& connection, const IdSet& matches, bool asc,
                                                   std::uint64_t offset, std::uint64_t count) {
  // The names of the matches first: their order is then found without
  // copying a name more than once.
  BlockNames names;
  std::uint64_t total = 0;
  auto offer = [&](std::string_view name, std::int64_t id) {
    if (!matches.contains(id)) return;
    names.add(id, name);
    ++total;
  };
  auto read = [&](const BlockView& block) {
    for (std::uint32_t k = 0; k < block.n; ++k) offer(block.name(k), block.id(k));
  };
  // Matches held by few of the blocks (those a term's index listed, lying
  // together) are read from their own blocks alone.
  std::optional<std::string> groups;
  if (!matches.complemented()) {
    const auto range = matches.range();
    const std::uint64_t span_blocks =
        range.largest < range.smallest ? 0
                                       : (static_cast<std::uint64_t>(range.largest) >> kBlockShift) -
                                             (static_cast<std::uint64_t>(range.smallest) >> kBlockShift) + 1;
    if (matches.size() * 8 < span_blocks * kBlockIds) {
      groups = matches.json_groups(kBlockShift);
      const auto listed = static_cast<std::uint64_t>(std::count(groups->begin(), groups->end(), ',')) + 1;
      if (listed * 8 >= span_blocks) groups.reset();
    }
  }
  const HeldBlocks* held = groups ? KV_TRY(current_held(connection)) : nullptr;
  if (held != nullptr) {
    // The listed numbers, "[1,5,9]", each found among the held ones.
    for (std::size_t at = 1; at < groups->size();) {
      char* end = nullptr;
      const std::int64_t number = std::strtoll(groups->c_str() + at, &end, 10);
      if (end == groups->c_str() + at) break;
      at = static_cast<std::size_t>(end - groups->c_str()) + 1;
      const auto it = std::lower_bound(held->numbers.begin(), held->numbers.end(), number);
      if (it != held->numbers.end() && *it == number) read(held->views[static_cast<std::size_t>(it - held->numbers.begin())]);
    }
  } else if (groups) {
    auto blocks = KV_TRY(connection.prepare(
        "SELECT data FROM item_text_blocks WHERE block IN (SELECT value FROM json_each(?1)) "
        "AND block NOT IN (SELECT block FROM item_text_pending)"));
    blocks.bind(1, *groups);
    while (KV_TRY(blocks.step())) {
      const void* data = sqlite3_column_blob(blocks.raw(), 0);
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(blocks.raw(), 0));
      read(KV_TRY(BlockView::of(data, size)));
    }
  } else {
    KV_CHECK(for_each_block(connection, read));
  }
  auto pending = KV_TRY(connection.prepare(kPendingItems));
  while (KV_TRY(pending.step())) offer(column_text(pending, 3), sqlite3_column_int64(pending.raw(), 0));
  std::vector<std::int64_t> ids = *names.first_in_order(matches, total, asc, offset + count);
  if (offset >= ids.size()) return std::vector<std::int64_t>{};
  ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(offset));
  return ids;
}

}  // namespace korvane::db
