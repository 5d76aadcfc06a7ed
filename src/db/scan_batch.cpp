// The batch writer: a scan's or the watcher's candidates written to `items`.
//
// Invariants. The code below refers to them by number.
//
// (1) All or nothing. A batch runs in one transaction; any failure returns
//     before the commit, and as `run` unwinds the transaction rolls back,
//     the page cache returns to its size and the search index stops
//     deferring.
//
// (2) Verdicts first. Every candidate is checked before anything is
//     written; a refused candidate gets its outcome and touches no row.
//
// (3) Input order. Rows are written in the order of the candidates, and
//     outcomes come out in that order, one per candidate. Inserts wait in a
//     group only when no later candidate can meet their row, so ids and
//     outcomes are those of one row at a time. Two valid candidates with one
//     path fail the batch; candidates sharing a key are marked up front.
//
// (4) Known rows. `known_` holds every row a candidate can meet by key or by
//     path, kept in step with each write (claims, parking, merges, subtree
//     moves), so each lookup answers what the table holds at that moment.
//
// (5) Parking. Every known item a candidate moves leaves its path first for
//     a key that starts with a NUL byte, which no real key can, so paths
//     exchanged inside one batch never meet the UNIQUE index. A parked
//     folder's subtree waits below its parked key, unless the folder moves
//     alone with no candidate below its old place.
//
// (6) Unchanged rows. A rescan's rows found as they are get only their time
//     seen, all at the end; the notes at `unchanged_phase` say why that
//     writes what one row at a time would.
//
// (7) Claims. A file of unknown identity at the path a known file leaves
//     (or left in a recent batch) takes that item over, before parking: the
//     user's file, not the backup beside it, keeps the classification. A
//     file a recent watcher batch met half written, bare since, counts as
//     unknown; a new file left over takes a file that left the library with
//     its name, size and time, when each is the other's only match.
//
// (8) Subtrees. A moved folder's subtree follows by one prefix rewrite, ids
//     and attachments kept; a row in the way is merged with the one arriving
//     (the row the batch saw on disk stays), and every row takes the root
//     that owns it where it now lies, by the one rule (`RootOwnership`: a
//     non-recursive root owns only its direct children).
//
// (9) Names. A known file met at another path while its row's path still
//     holds it (the batch lists both, or the disk says so) is a second name:
//     it writes nothing, and a row its own path had keeps its place. Among
//     names of one new file the first in input order gets the row.
//
// (10) Seen renames. A rename the watcher reported carries the file item at
//     its old name to the new one before anything else, so that a file that
//     took the new name since (a save) meets the item there by path.
//
// (11) Weak matches. A match by key that would move a row elsewhere needs
//     the row's kind, and beside an inode number alone, its size and time
//     or a seen rename; a row refused gives its key up.

#include "db/scan_batch.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/clock.h"
#include "db/id_set.h"
#include "db/json_list.h"
#include "db/search_index.h"
#include "db/watch_roots.h"
#include "core/names.h"
#include "core/paths.h"
#include "core/saturating.h"

namespace korvane::db::queries {

namespace {

constexpr std::string_view kRootExists = "SELECT EXISTS(SELECT 1 FROM watch_roots WHERE id = ?1)";
constexpr std::string_view kLookupByKey =
    "SELECT id, stable_key, normalized_path, identity_kind FROM items WHERE stable_key = ?1";
constexpr std::string_view kLookupByPath =
    "SELECT id, stable_key, normalized_path, identity_kind FROM items WHERE normalized_path = ?1";
// The two lookups for a whole chunk of candidates at once: each side is a
// JSON array of texts, joined against the UNIQUE indexes.
constexpr std::string_view kLookupMany =
    "SELECT i.id, i.stable_key, i.normalized_path, i.identity_kind FROM json_each(?1) AS j "
    "CROSS JOIN items AS i ON i.stable_key = j.value "
    "UNION ALL "
    "SELECT i.id, i.stable_key, i.normalized_path, i.identity_kind FROM json_each(?2) AS j "
    "CROSS JOIN items AS i ON i.normalized_path = j.value";
constexpr std::string_view kParkMany =
    "UPDATE items SET normalized_path = ?1 || id WHERE id IN (SELECT value FROM json_each(?2))";
constexpr std::string_view kInsert =
    "INSERT INTO items (stable_key, volume_id, file_id, path, normalized_path, parent_path, name, extension, "
    "item_kind, identity_kind, size_bytes, modified_at, added_at, last_seen_at, status, is_favorite, "
    "watch_root_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, 0, ?16)";
// Rows of new items per grouped insert. A statement that fires triggers
// keeps a journal of every page it changes, to undo itself alone; one
// statement per row copied each of the dozen B-tree pages it touched, and a
// million-file first scan wrote its rows in 25 s instead of 16 s.
constexpr std::size_t kInsertGroup = 256;
constexpr int kInsertParameters = 16;

// kInsert for kInsertGroup rows, the parameters of row r from 16 r + 1.
const std::string& insert_group_sql() {
  static const std::string sql = [] {
    std::string text(kInsert.substr(0, kInsert.find(" VALUES ")));
    text += " VALUES ";
    for (std::size_t r = 0; r < kInsertGroup; ++r) {
      const std::size_t base = r * kInsertParameters;
      text += r == 0 ? "(" : ", (";
      for (int k = 1; k <= kInsertParameters; ++k) {
        if (k == 16) text += "0, ";  // is_favorite, as in kInsert
        text += "?" + std::to_string(base + static_cast<std::size_t>(k));
        if (k < kInsertParameters) text += ", ";
      }
      text += ")";
    }
    return text + " RETURNING id, normalized_path";
  }();
  return sql;
}
constexpr std::string_view kKeepForm =
    "UPDATE items SET stable_key = ?1, volume_id = ?2, file_id = ?3, path = ?4, normalized_path = ?5, "
    "parent_path = ?6, name = ?7, extension = ?8, item_kind = ?9, identity_kind = ?10, size_bytes = ?11, "
    "modified_at = ?12, last_seen_at = COALESCE(?14, last_seen_at), status = ?15, watch_root_id = ?16 "
    "WHERE id = ?17";
// The keep form of a row that already holds every value written: only the
// time it was last seen moves, so no index of `items` is touched. A changed
// row matches nothing here and gets the full keep form.
constexpr std::string_view kKeepUnchanged =
    "UPDATE items SET last_seen_at = COALESCE(?14, last_seen_at) WHERE id = ?17 AND stable_key IS ?1 "
    "AND volume_id IS ?2 AND file_id IS ?3 AND path IS ?4 AND normalized_path IS ?5 AND parent_path IS ?6 "
    "AND name IS ?7 AND extension IS ?8 AND item_kind IS ?9 AND identity_kind IS ?10 AND size_bytes IS ?11 "
    "AND modified_at IS ?12 AND status IS ?15 AND watch_root_id IS ?16";
// The keep form of a row that is where and who the candidate is, with other
// contents: only what a change of the file moves is written, so the indexes
// and search triggers of the path, name and key stay untouched. A row that
// differs elsewhere matches nothing here and gets the full keep form.
constexpr std::string_view kKeepContent =
    "UPDATE items SET size_bytes = ?11, modified_at = ?12, last_seen_at = COALESCE(?14, last_seen_at), "
    "status = ?15 WHERE id = ?17 AND stable_key IS ?1 AND volume_id IS ?2 AND file_id IS ?3 AND path IS ?4 "
    "AND normalized_path IS ?5 AND parent_path IS ?6 AND name IS ?7 AND extension IS ?8 AND item_kind IS ?9 "
    "AND identity_kind IS ?10 AND watch_root_id IS ?16";
// The row at a candidate's path when it holds the candidate's key and every
// value the keep form would write: the condition of kKeepUnchanged, met by
// the unique path index.
constexpr std::string_view kFindUnchanged =
    "SELECT id FROM items WHERE normalized_path = ?5 AND stable_key IS ?1 AND volume_id IS ?2 AND file_id IS ?3 "
    "AND path IS ?4 AND parent_path IS ?6 AND name IS ?7 AND extension IS ?8 AND item_kind IS ?9 "
    "AND identity_kind IS ?10 AND size_bytes IS ?11 AND modified_at IS ?12 AND status IS ?15 "
    "AND watch_root_id IS ?16";
// The time every unchanged row was last seen, set at the end: a few rows by
// their ids, many by walks of their id range testing a bit set (a rescan
// touches most rows, and the bit set of a million ids takes 128 KB where
// their list takes 8 MB), one window of kTouchWindow ids to a statement. A
// statement inside the batch journals the pages it changes, to undo itself
// alone: one statement for a million rows held the whole table, 350 MB.
constexpr std::string_view kTouchListed =
    "UPDATE items SET last_seen_at = ?1 WHERE id IN (SELECT value FROM json_each(?2))";
constexpr std::string_view kTouchRange =
    "UPDATE items SET last_seen_at = ?1 WHERE id BETWEEN ?2 AND ?3 AND korvane_in_ids(?4, id)";
constexpr std::string_view kLocationForm =
    "UPDATE items SET path = ?1, normalized_path = ?2, parent_path = ?3, name = ?4, extension = ?5, "
    "item_kind = ?6, size_bytes = ?7, modified_at = ?8, last_seen_at = COALESCE(?9, last_seen_at), "
    "status = ?10, watch_root_id = ?11 WHERE id = ?12";
constexpr std::string_view kAssociationCount = "SELECT COUNT(*) FROM item_tags WHERE item_id = ?1";
constexpr std::string_view kDeleteTagLinks = "DELETE FROM item_tags WHERE item_id = ?1";
constexpr std::string_view kDeleteFolderLink = "DELETE FROM item_virtual_folders WHERE item_id = ?1";
constexpr std::string_view kDeleteItem = "DELETE FROM items WHERE id = ?1";
// What an item displaced from its path hands on to the one taking it: every
// tag link K lacks, its favourite mark, its virtual folder when K has none
// (an item has at most one), and the earlier date added.
constexpr std::string_view kCarryTagLinks =
    "INSERT OR IGNORE INTO item_tags (item_id, tag_id, created_at) "
    "SELECT ?1, tag_id, created_at FROM item_tags WHERE item_id = ?2";
constexpr std::string_view kCarryFolderLink =
    "INSERT OR IGNORE INTO item_virtual_folders (item_id, folder_id, assigned_at) "
    "SELECT ?1, folder_id, assigned_at FROM item_virtual_folders WHERE item_id = ?2";
constexpr std::string_view kCarryMarks =
    "UPDATE items SET is_favorite = MAX(is_favorite, (SELECT is_favorite FROM items WHERE id = ?2)), "
    "added_at = MIN(added_at, (SELECT added_at FROM items WHERE id = ?2)) WHERE id = ?1";

constexpr std::string_view kDisplayPath = "SELECT path FROM items WHERE id = ?1";
constexpr std::string_view kCarriesNothing =
    "SELECT is_favorite = 0 AND NOT EXISTS(SELECT 1 FROM item_tags WHERE item_id = ?1) "
    "AND NOT EXISTS(SELECT 1 FROM item_virtual_folders WHERE item_id = ?1) FROM items WHERE id = ?1";
constexpr std::string_view kDepartureRow =
    "SELECT stable_key, normalized_path, identity_kind, item_kind, status, name, size_bytes, modified_at "
    "FROM items WHERE id = ?1";
constexpr std::string_view kParkOne = "UPDATE items SET normalized_path = ?1 WHERE id = ?2";
constexpr std::string_view kRenamedRow =
    "SELECT id FROM items WHERE normalized_path = ?1 AND item_kind = 'file' AND status = 'available'";
constexpr std::string_view kPathTaken = "SELECT EXISTS(SELECT 1 FROM items WHERE normalized_path = ?1)";
constexpr std::string_view kCarryRenamed =
    "UPDATE items SET path = ?1, normalized_path = ?2, parent_path = ?3, name = ?4, extension = ?5 WHERE id = ?6";
constexpr std::string_view kMatchedRow = "SELECT item_kind, size_bytes, modified_at FROM items WHERE id = ?1";
constexpr std::string_view kReleaseKey = "UPDATE items SET stable_key = NULL WHERE id = ?1";
constexpr std::string_view kDepartedItem =
    "SELECT stable_key, normalized_path, identity_kind, item_kind, status FROM items WHERE id = ?1";
constexpr std::string_view kAnyBelow =
    "SELECT EXISTS(SELECT 1 FROM items WHERE normalized_path >= ?1 AND normalized_path < ?2)";
// Rows below a moving folder that would land on a row already at the
// destination: (moving row, row in the way, its key).
constexpr std::string_view kCollisionsBelow =
    "SELECT d.id, e.id, e.stable_key FROM items AS d JOIN items AS e "
    "ON e.normalized_path = ?1 || CAST(substr(CAST(d.normalized_path AS BLOB), ?2 + 1) AS TEXT) "
    "WHERE d.normalized_path >= ?3 AND d.normalized_path < ?4";
// A folder's subtree follows it: a byte prefix rewrite of the key, the
// display path and the parent path (?1 and ?2 the new and old key with a
// final separator and the old one's length, ?3 and ?4 the same for the old
// display path, ?5 the new display prefix, ?6 and ?7 the folder's old and
// new display path, ?8 the separator, ?9 and ?10 the old subtree's key
// range, ?11 the folder itself). A row whose display path is spelled unlike
// its folder's takes its tail from its key, and its parent from that path.
const std::string& move_subtree_sql() {
  static const std::string sql = [] {
    const std::string key_tail = "CAST(substr(CAST(normalized_path AS BLOB), ?2 + 1) AS TEXT)";
    const std::string from_key = "(?5 || " + key_tail + ")";
    return "UPDATE items SET normalized_path = ?1 || " + key_tail +
           ", path = CASE WHEN substr(CAST(path AS BLOB), 1, ?4) = CAST(?3 AS BLOB) "
           "THEN ?5 || CAST(substr(CAST(path AS BLOB), ?4 + 1) AS TEXT) ELSE " + from_key +
           " END, parent_path = CASE WHEN parent_path = ?6 THEN ?7 "
           "WHEN substr(CAST(parent_path AS BLOB), 1, ?4) = CAST(?3 AS BLOB) "
           "THEN ?5 || CAST(substr(CAST(parent_path AS BLOB), ?4 + 1) AS TEXT) "
           "ELSE substr(" + from_key + ", 1, length(rtrim(" + from_key + ", replace(" + from_key +
           ", ?8, ''))) - 1) END "
           "WHERE normalized_path >= ?9 AND normalized_path < ?10 AND id <> ?11 "
           "RETURNING id, stable_key, normalized_path, identity_kind";
  }();
  return sql;
}
// Rows of a range that another root owns now; only those that change.
constexpr std::string_view kRootOfRange =
    "UPDATE items SET watch_root_id = ?1 WHERE normalized_path >= ?2 AND normalized_path < ?3 "
    "AND watch_root_id IS NOT ?1";
constexpr std::string_view kParkSubtree =
    "UPDATE items SET normalized_path = ?1 || CAST(substr(CAST(normalized_path AS BLOB), ?2 + 1) AS TEXT) "
    "WHERE normalized_path >= ?3 AND normalized_path < ?4 RETURNING id, normalized_path";
constexpr std::string_view kRootsOfRange =
    "SELECT id, normalized_path, watch_root_id FROM items WHERE normalized_path >= ?1 AND normalized_path < ?2";
constexpr std::string_view kRootByIds =
    "UPDATE items SET watch_root_id = ?1 WHERE id IN (SELECT value FROM json_each(?2))";

// A NUL byte cannot start a real key, so a parked item never meets a
// candidate's path while it waits for its own write later in the batch.
constexpr std::string_view kParkingPrefix{"\0korvane:pending-import:", 24};

// Candidates per bulk lookup: bounds the JSON texts held at once.
constexpr std::size_t kLookupChunk = 2048;
constexpr std::int64_t kTouchWindow = std::int64_t{1} << 15;

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// What a valid candidate binds, computed when it is written.
struct PreparedFields {
  std::string_view item_kind;
  std::string_view identity_kind;
  std::optional<std::string_view> volume_id;
  std::optional<std::string_view> file_id;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> modified_at;
  const std::string* extension = nullptr;  // normalised; null when none
  std::string_view status;
  std::optional<std::int64_t> last_seen;
};

// The verdict of the check phase per candidate; none: valid.
using Verdict = std::optional<EntryRejection>;

enum class StoredIdentity : std::uint8_t { Windows, Fallback, Damaged };

// An item row as the two lookups see it, kept in step with every write of
// the batch so that each lookup answers what the table holds at that moment.
struct KnownItem {
  std::int64_t id = 0;
  std::optional<std::string> stable_key;
  std::string normalized_path;
  StoredIdentity identity = StoredIdentity::Fallback;
};

// The rows that any candidate can meet by key or by path. Rows outside it
// are never written by the batch and match no candidate, so lookups answered
// from here are the lookups the table would answer.
class KnownItems {
 public:
  void load(std::int64_t id, std::optional<std::string> key, std::string path, StoredIdentity identity) {
    if (by_id_.contains(id)) return;
    KnownItem& item = items_.emplace_back(KnownItem{id, std::move(key), std::move(path), identity});
    by_id_.emplace(id, &item);
    if (item.stable_key) by_key_.emplace(*item.stable_key, &item);
    by_path_.emplace(item.normalized_path, &item);
  }

  KnownItem* by_key(std::string_view key) const { return find(by_key_, key); }
  KnownItem* by_path(std::string_view path) const { return find(by_path_, path); }
  KnownItem* by_id(std::int64_t id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
  }

  void set_path(KnownItem& item, std::string path) {
    by_path_.erase(item.normalized_path);
    item.normalized_path = std::move(path);
    by_path_.emplace(item.normalized_path, &item);
  }

  void set_key(KnownItem& item, std::string key) {
    if (item.stable_key && *item.stable_key == key) return;
    if (item.stable_key) by_key_.erase(*item.stable_key);
    item.stable_key = std::move(key);
    by_key_.emplace(*item.stable_key, &item);
  }

  void clear_key(KnownItem& item) {
    if (item.stable_key) by_key_.erase(*item.stable_key);
    item.stable_key.reset();
  }

  void erase(KnownItem& item) {
    if (item.stable_key) by_key_.erase(*item.stable_key);
    by_path_.erase(item.normalized_path);
    by_id_.erase(item.id);
  }

 private:
  using Index = std::unordered_map<std::string_view, KnownItem*>;
  static KnownItem* find(const Index& index, std::string_view text) {
    auto it = index.find(text);
    return it == index.end() ? nullptr : it->second;
  }

  std::deque<KnownItem> items_;  // stable addresses: the indexes view into them
  std::unordered_map<std::int64_t, KnownItem*> by_id_;
  Index by_key_;
  Index by_path_;
};

StoredIdentity stored_identity(std::string_view text) {
  if (text == stored_text(IdentityKind::Windows)) return StoredIdentity::Windows;
  if (text == stored_text(IdentityKind::Fallback)) return StoredIdentity::Fallback;
  return StoredIdentity::Damaged;
}

DbStatus load_rows(Statement& statement, KnownItems& known) {
  while (KV_TRY(statement.step())) {
    const std::int64_t id = KV_TRY(statement.int64(0));
    auto key = KV_TRY(statement.optional_text(1));
    auto path = KV_TRY(statement.text(2));
    auto identity = KV_TRY(statement.text(3));
    known.load(id, std::move(key), std::move(path), stored_identity(identity));
  }
  return {};
}

// Finds every row that shares a key or a path with a candidate `wanted`
// names. Texts that JSON cannot carry byte for byte (not UTF-8) are looked
// up one at a time.
template <typename Wanted>
DbStatus load_known_items(Connection& connection, const CandidateSource& candidates, Wanted wanted,
                          KnownItems& known) {
  JsonList keys;
  JsonList paths;
  auto flush = [&]() -> DbStatus {
    if (keys.empty()) return {};
    auto statement = KV_TRY(connection.prepare(kLookupMany));
    statement.bind(1, keys.take()).bind(2, paths.take());
    return load_rows(statement, known);
  };
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!wanted(i)) continue;
    const CandidateView candidate = candidates.view(i);
    const std::string_view key = candidate.stable_key;
    const std::string_view path = candidate.normalized_path;
    if (!JsonList::can_carry(key) || !JsonList::can_carry(path)) {
      for (auto [sql, text] : {std::pair{kLookupByKey, key}, std::pair{kLookupByPath, path}}) {
        auto statement = KV_TRY(connection.prepare(sql));
        statement.bind(1, text);
        KV_CHECK(load_rows(statement, known));
      }
      continue;
    }
    keys.add_text(key);
    paths.add_text(path);
    if (keys.size() == kLookupChunk) KV_CHECK(flush());
  }
  return flush();
}

std::int64_t floor_seconds(std::int64_t millis) {
  std::int64_t seconds = millis / 1000;
  if (millis % 1000 < 0) --seconds;
  return seconds;
}

// One text of every valid candidate, as hashes sorted with the candidate's
// index: 8 bytes a candidate, a small fraction of a map of the texts. Equal
// hashes are told apart by reading the texts again, so 32 bits of hash only
// make that rarely needed, never wrong.
class TextIndex {
 public:
  struct Entry {
    std::uint32_t hash = 0;
    std::uint32_t index = 0;
    auto operator<=>(const Entry&) const = default;
  };
  using TextOf = std::string_view (*)(const CandidateView&);

  void build(const CandidateSource& candidates, const std::vector<Verdict>& verdicts, TextOf text_of) {
    // Far more than memory holds: a candidate costs a hundred bytes and more.
    if (candidates.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("scan batch");
    candidates_ = &candidates;
    text_of_ = text_of;
    entries_.clear();
    std::size_t valid = 0;
    for (const Verdict& verdict : verdicts) valid += verdict ? 0 : 1;
    entries_.reserve(valid);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (!verdicts[i]) entries_.push_back(Entry{hash(text_of(candidates.view(i))), static_cast<std::uint32_t>(i)});
    }
    std::sort(entries_.begin(), entries_.end());
  }

  // The candidates whose text is `text`.
  std::uint32_t count(std::string_view text) const {
    const std::uint32_t h = hash(text);
    auto it = std::lower_bound(entries_.begin(), entries_.end(), Entry{h, 0});
    std::uint32_t n = 0;
    for (; it != entries_.end() && it->hash == h; ++it) {
      if (text_of_(candidates_->view(it->index)) == text) ++n;
    }
    return n;
  }

  bool contains(std::string_view text) const { return count(text) > 0; }

  // The candidates whose text is `text`, indexes ascending.
  template <typename Visit>
  void for_each_index(std::string_view text, Visit visit) const {
    const std::uint32_t h = hash(text);
    for (auto it = std::lower_bound(entries_.begin(), entries_.end(), Entry{h, 0});
         it != entries_.end() && it->hash == h; ++it) {
      if (text_of_(candidates_->view(it->index)) == text) visit(it->index);
    }
  }

  // Each run of equal hashes, indexes ascending, in no particular order.
  template <typename Visit>
  void for_each_group(Visit visit) const {
    for (std::size_t first = 0; first < entries_.size();) {
      std::size_t last = first + 1;
      while (last < entries_.size() && entries_[last].hash == entries_[first].hash) ++last;
      if (last - first > 1) visit(std::span<const Entry>(entries_.data() + first, last - first));
      first = last;
    }
  }

 private:
  static std::uint32_t hash(std::string_view text) {
    const std::size_t full = std::hash<std::string_view>{}(text);
    return static_cast<std::uint32_t>(full ^ (full >> 32));
  }

  const CandidateSource* candidates_ = nullptr;
  TextOf text_of_ = nullptr;
  std::vector<Entry> entries_;
};

// A larger page cache for the batch's own transaction: the writer touches
// a dozen B-trees per row, and pages pushed out of a small cache are written
// to the WAL and read back for the next row many times over. A million-file
// first scan took 42 s with 8 MB and about 31 s with 16 to 32 MB, each 8 MB
// adding about 16 MB to the scan's peak. Back to the connection's own size
// when the batch ends, which frees the pages.
class BatchPageCache {
  static constexpr int kBatchCacheKiB = 24 * 1024;

 public:
  static DbResult<BatchPageCache> raise(Connection& connection) {
    auto current = KV_TRY(connection.prepare("PRAGMA cache_size"));
    KV_CHECK(current.step_row());
    const std::int64_t previous = KV_TRY(current.int64(0));
    KV_CHECK(connection.exec("PRAGMA cache_size = -" + std::to_string(kBatchCacheKiB)));
    return BatchPageCache(connection, previous);
  }
  BatchPageCache(BatchPageCache&& other) noexcept : connection_(other.connection_), previous_(other.previous_) {
    other.connection_ = nullptr;
  }
  BatchPageCache(const BatchPageCache&) = delete;
  BatchPageCache& operator=(const BatchPageCache&) = delete;
  ~BatchPageCache() {
    if (connection_ != nullptr) (void)connection_->exec("PRAGMA cache_size = " + std::to_string(previous_));
  }

 private:
  BatchPageCache(Connection& connection, std::int64_t previous) : connection_(&connection), previous_(previous) {}
  Connection* connection_;
  std::int64_t previous_;
};

// Read this first: the steps of a batch in the order `run` takes them, each
// with its contract, then the state. The definitions follow in that order.
class BatchWriter {
 public:
  BatchWriter(Connection& connection, const CandidateSource& candidates, const BatchContext& context,
              bool spot_unchanged)
      : connection_(connection),
        candidates_(candidates),
        context_(context),
        fresh_(context.fresh.begin(), context.fresh.end()),
        spot_unchanged_(spot_unchanged) {}

  // Writes the whole batch in one transaction (1): the phases below in order,
  // then every candidate's row in input order.
  Result<BatchOutcome> run();

 private:
  // --- renames the watcher saw ---------------------------------------------

  // Carries the file items of `context_.renames` to their new names.
  Status rename_phase();

  // --- checking --------------------------------------------------------------

  // A verdict for every candidate; a failure here fails the batch (2).
  Status check_phase();
  // Whether the library holds any item (a first scan has nothing to meet).
  Result<bool> library_has_items();
  // Why the candidate is refused, or none: valid.
  Result<Verdict> check(const CandidateView& candidate);
  // Whether the watch root exists, asked once per root.
  Result<bool> root_exists(std::int64_t id);
  // What a valid candidate binds.
  PreparedFields prepare(const CandidateView& candidate);
  // An extension normalised, once per distinct text.
  const std::string& normalized_extension(std::string_view raw);
  // Fails the batch on two valid candidates with one path; marks the keys
  // that several candidates share (3).
  Status duplicate_phase();

  // --- unchanged rows (6) ----------------------------------------------------

  // Whether the candidate's row was found unchanged.
  bool unchanged(std::size_t index) const;
  // Finds the rows a rescan meets as they are.
  Status unchanged_phase();
  // Writes the time every unchanged row was seen, in few statements.
  Status touch_unchanged();
  // Gives the unchanged candidates near a folder's move back to the
  // row-at-a-time form, and loads their rows.
  Status release_unchanged_near_moves();

  // --- before the writes -----------------------------------------------------

  // Refuses the identity matches that would move an item onto an entry of
  // another kind, or move it on the strength of an inode number alone.
  Status identity_phase();

  // Marks the second names of known files (9).
  Status names_phase();
  // Whether the candidate is a second name of a file whose row is elsewhere.
  bool second_name(std::size_t index) const;

  // Claims, then every known item a candidate moves leaves its path (5).
  Status parking_phase();
  // Lets files of unknown identity take over the items that left their path (7).
  Status claim_phase(const std::vector<std::size_t>& moving);
  // The item of a recent move while it may still be taken back, or null.
  Result<KnownItem*> departed_item(const ItemMove& move);
  // Whether a recent watcher batch inserted the item and it carries nothing.
  Result<bool> fresh_and_bare(const KnownItem& item);
  // New files take over the files that left with their name, size and time.
  Status claim_departures(const std::vector<std::size_t>& arrivals);
  // Candidate `index` takes the item over, written now.
  Status claim(std::size_t index, KnownItem& item);
  // Whether a valid candidate lies below the key.
  bool candidate_below(std::string_view key) const;
  // The path an item waits at while parked (5).
  static std::string parked_key(std::int64_t id);
  // A parked folder's subtree waits below its parked key (5).
  Status park_subtree(const std::string& old_key, std::int64_t id);

  // --- writing, in input order (3) -------------------------------------------

  // Whether the candidate may wait for a grouped insert: nothing later meets its row.
  bool plain_insert(std::size_t index) const;
  // Inserts the candidates waiting, with their outcomes in input order.
  Status insert_group(BatchOutcome& outcome);
  // Writes one candidate against the rows it meets by key and by path (4).
  Result<CandidateOutcome> write_candidate(std::size_t index);
  // `gone` hands its attachments to `keeper` and its row goes; answers the
  // tag links dropped.
  Result<std::uint64_t> merge_into(std::int64_t keeper, std::int64_t gone);
  // An item's display path.
  Result<std::string> display_path(std::int64_t id);
  // Every watch root, read at most once.
  Result<const std::vector<WatchRoot>*> watch_roots();
  // A moved folder's subtree follows it (8); answers the tag links dropped.
  Result<std::uint64_t> move_subtree(std::size_t index, std::int64_t folder_id, const std::string& old_key,
                                     const std::string& old_display);
  // The rows of the range get that root, only those that change.
  DbStatus set_root_of_range(std::optional<std::int64_t> root_id, const KeyRange& range);
  // Each row of the range gets the root that `ownership` gives it.
  DbStatus set_root_of_each(const RootOwnership& ownership, const KeyRange& range);

  // --- statements and counts -------------------------------------------------

  // Binds ?1 to ?16 of the insert and of the keep form, from `base` + 1 on.
  void bind_row(Statement& statement, const CandidateView& candidate, const PreparedFields& fields, int base = 0);
  DbStatus insert(const CandidateView& candidate, const PreparedFields& fields);
  // The keep form: every value of the candidate written to the row.
  DbStatus update_row(std::int64_t id, const CandidateView& candidate, const PreparedFields& fields);
  // The keep form `sql` (kKeepUnchanged, kKeepContent) when its condition
  // holds; whether it did.
  DbResult<bool> keep_if(std::string_view sql, std::int64_t id, const CandidateView& candidate,
                         const PreparedFields& fields);
  // The location form: where the file is, not who it is.
  DbStatus update_location(std::int64_t id, const CandidateView& candidate, const PreparedFields& fields);
  // Removes an item's tag and folder links; answers the tag links removed.
  Result<std::uint64_t> clear_item_associations(std::int64_t id);
  // Counts one outcome; fails rather than wrap the association count.
  static Status tally(BatchOutcome& outcome, const CandidateOutcome& one);

  // --- state (all of it the batch's own, for one run) ------------------------
  Connection& connection_;
  const CandidateSource& candidates_;
  const BatchContext& context_;  // what the caller remembers of recent batches (7), (9)
  std::unordered_set<std::int64_t> fresh_;  // context_.fresh
  std::int64_t batch_time_ = 0;       // the batch's one clock reading, in seconds
  std::vector<Verdict> verdicts_;     // per candidate (2)
  std::unordered_map<std::int64_t, bool> roots_;  // root id -> whether it exists
  std::unordered_map<std::string, std::string> extensions_;  // raw -> normalised
  TextIndex key_uses_;  // valid candidates per stable key
  std::vector<bool> key_shared_;  // per candidate: another valid one has its key
  std::vector<std::size_t> group_;  // candidates waiting for a grouped insert (3)
  std::unordered_map<std::int64_t, std::string> parked_from_;     // parked item id -> the path it left (5)
  std::unordered_set<std::int64_t> subtree_parked_;               // parked folders whose subtree is parked too
  std::optional<std::vector<WatchRoot>> watch_roots_;  // see watch_roots
  std::unordered_map<std::size_t, std::int64_t> claimed_;  // candidate -> the item it took over (7)
  std::vector<ItemMove> moves_;  // the items moved, for the outcome
  std::vector<ItemMove> renamed_;  // moves the rename phase made (10), item by item
  std::vector<std::size_t> second_names_;  // the candidates that are second names, ascending (9); few are
  std::unordered_set<std::int64_t> shared_written_;  // items written by a candidate sharing its key
  KnownItems known_;  // (4)
  bool spot_unchanged_ = true;  // false: every row one at a time, the reference form
  std::vector<std::int64_t> unchanged_;  // per candidate: its unchanged row, or 0; empty: none looked for (6)
};

Result<BatchOutcome> BatchWriter::run() {
  auto transaction = KV_TRY(Transaction::begin(connection_));
  auto page_cache = KV_TRY(BatchPageCache::raise(connection_));
  auto search_index = KV_TRY(DeferredSearchIndex::begin(connection_));
  batch_time_ = KV_TRY(now_unix_seconds());

  KV_CHECK(rename_phase());
  KV_CHECK(check_phase());
  KV_CHECK(duplicate_phase());
  // The first scan of a library has nothing to meet.
  if (KV_TRY(library_has_items())) {
    if (spot_unchanged_) KV_CHECK(unchanged_phase());
    KV_CHECK(load_known_items(
        connection_, candidates_, [&](std::size_t i) { return !verdicts_[i] && !unchanged(i); }, known_));
    if (spot_unchanged_) KV_CHECK(release_unchanged_near_moves());
  }
  KV_CHECK(identity_phase());
  KV_CHECK(names_phase());
  KV_CHECK(parking_phase());

  BatchOutcome outcome;
  outcome.outcomes.reserve(candidates_.size());
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    if (unchanged(i)) {
      KV_CHECK(insert_group(outcome));
      CandidateOutcome one;
      one.candidate_index = i;
      one.item_id = unchanged_[i];
      one.kind = CandidateOutcomeKind::Updated;
      KV_CHECK(tally(outcome, one));
      outcome.outcomes.push_back(one);
      continue;
    }
    if (plain_insert(i)) {
      group_.push_back(i);
      if (group_.size() == kInsertGroup) KV_CHECK(insert_group(outcome));
      continue;
    }
    // Rows are written in input order, so the ids are those one row at a
    // time would get.
    KV_CHECK(insert_group(outcome));
    CandidateOutcome one = KV_TRY(write_candidate(i));
    KV_CHECK(tally(outcome, one));
    outcome.outcomes.push_back(one);
  }
  KV_CHECK(insert_group(outcome));
  KV_CHECK(touch_unchanged());
  KV_CHECK(search_index.flush());
  KV_CHECK(transaction.commit());
  outcome.moves = std::move(moves_);
  return outcome;
}

// (10) The renames are followed in memory first, each moving the file item at
// its old name (as the earlier renames left things) to a new name that holds
// none. An item whose last name no longer holds a file (a name a program
// renamed it to, then deleted: jdupes, rdfind) is not carried at all: the
// disk alone says where its file went. An item carried onto the name such
// an item keeps is not carried either, and so on until none is left.
Status BatchWriter::rename_phase() {
  if (context_.renames.empty()) return {};
  std::unordered_map<std::string_view, EntryKind> kinds;  // what the disk holds at a candidate's path
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    const CandidateView candidate = candidates_.view(i);
    kinds[candidate.normalized_path] = candidate.kind;
  }
  struct Carried {
    std::string original;
    const SeenRename* last = nullptr;
    std::vector<ItemMove> steps;
  };
  std::map<std::int64_t, Carried> carried;
  std::unordered_map<std::string, std::int64_t> moved_in;  // key -> the carried item now there
  std::unordered_set<std::string> vacated;                 // keys a carried item left
  for (const SeenRename& rename : context_.renames) {
    if (rename.from_key == rename.to_key) continue;
    if (auto kind = kinds.find(rename.to_key); kind != kinds.end() && kind->second != EntryKind::File) continue;
    std::optional<std::int64_t> id;
    if (auto in = moved_in.find(rename.from_key); in != moved_in.end()) {
      id = in->second;
    } else if (!vacated.contains(rename.from_key)) {
      auto row = KV_TRY(connection_.prepare(kRenamedRow));
      row.bind(1, rename.from_key);
      if (KV_TRY(row.step())) id = KV_TRY(row.int64(0));
    }
    if (!id) continue;
    bool taken = moved_in.contains(rename.to_key);
    if (!taken && !vacated.contains(rename.to_key)) {
      auto statement = KV_TRY(connection_.prepare(kPathTaken));
      statement.bind(1, rename.to_key);
      KV_CHECK(statement.step_row());
      taken = KV_TRY(statement.boolean(0));
    }
    if (taken) continue;
    Carried& item = carried[*id];
    if (item.steps.empty()) item.original = rename.from_key;
    item.last = &rename;
    item.steps.push_back({*id, false, rename.from_key, rename.to_key, {}, rename.to_path});
    moved_in.erase(rename.from_key);
    vacated.insert(rename.from_key);
    vacated.erase(rename.to_key);
    moved_in[rename.to_key] = *id;
  }
  std::unordered_set<std::string> kept_at;  // originals of the items not carried
  for (auto it = carried.begin(); it != carried.end();) {
    auto kind = kinds.find(it->second.last->to_key);
    if (kind != kinds.end() && kind->second == EntryKind::File) {
      ++it;
      continue;
    }
    kept_at.insert(it->second.original);
    it = carried.erase(it);
  }
  for (bool dropped = true; dropped;) {
    dropped = false;
    for (auto it = carried.begin(); it != carried.end();) {
      if (!kept_at.contains(it->second.last->to_key)) {
        ++it;
        continue;
      }
      kept_at.insert(it->second.original);
      it = carried.erase(it);
      dropped = true;
    }
  }
  if (carried.empty()) return {};
  // Every carried item leaves its name first, so that names exchanged by
  // the renames never meet the UNIQUE index.
  for (const auto& [id, item] : carried) {
    auto park = KV_TRY(connection_.prepare(kParkOne));
    park.bind(1, parked_key(id)).bind(2, id);
    KV_CHECK(park.run());
  }
  const PathRules& rules = native_path_rules();
  for (auto& [id, item] : carried) {
    const SeenRename& rename = *item.last;
    std::optional<std::string> extension = rules.extension(rename.to_path);
    auto carry = KV_TRY(connection_.prepare(kCarryRenamed));
    carry.bind(1, rename.to_path).bind(2, rename.to_key).bind(3, rules.parent(rename.to_path));
    carry.bind(4, rules.file_name(rename.to_path));
    if (extension && !extension->empty()) {
      carry.bind(5, normalize_name(*extension));
    } else {
      carry.bind(5, std::nullopt);
    }
    carry.bind(6, id);
    KV_CHECK(carry.run());
    for (ItemMove& move : item.steps) {
      renamed_.push_back(move);
      moves_.push_back(std::move(move));
    }
  }
  return {};
}

Status BatchWriter::check_phase() {
  verdicts_.resize(candidates_.size());
  for (std::size_t i = 0; i < candidates_.size(); ++i) verdicts_[i] = KV_TRY(check(candidates_.view(i)));
  return {};
}

Result<bool> BatchWriter::library_has_items() {
  auto statement = KV_TRY(connection_.prepare("SELECT EXISTS(SELECT 1 FROM items)"));
  KV_CHECK(statement.step_row());
  return KV_TRY(statement.boolean(0));
}

Result<Verdict> BatchWriter::check(const CandidateView& candidate) {
  if (candidate.kind != EntryKind::File && candidate.kind != EntryKind::Folder) {
    return Verdict{EntryRejection::NotIndexable};
  }
  if (candidate.path.empty()) return Verdict{EntryRejection::EmptyPath};
  if (candidate.normalized_path.empty()) return Verdict{EntryRejection::EmptyNormalizedPath};
  if (has_nul(candidate.path) || has_nul(candidate.normalized_path) || has_nul(candidate.parent_path) ||
      has_nul(candidate.name) || (candidate.extension && has_nul(*candidate.extension))) {
    return Verdict{EntryRejection::NulByte};
  }
  if (candidate.name.empty()) return Verdict{EntryRejection::EmptyName};
  if (candidate.stable_key.empty() || has_nul(candidate.stable_key)) return Verdict{EntryRejection::EmptyIdentity};
  if (candidate.identity_kind == IdentityKind::Windows) {
    auto usable = [](const std::optional<std::string_view>& part) { return part && !part->empty() && !has_nul(*part); };
    if (!usable(candidate.volume_id) || !usable(candidate.file_id)) {
      return Verdict{EntryRejection::IncompleteNativeIdentity};
    }
  }
  if (candidate.size && *candidate.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Verdict{EntryRejection::SizeTooLarge};
  }
  if (candidate.watch_root_id) {
    if (*candidate.watch_root_id < 1) return Verdict{EntryRejection::InvalidRootId};
    if (!KV_TRY(root_exists(*candidate.watch_root_id))) return Verdict{EntryRejection::RootMissing};
  }
  return Verdict{};
}

// One query per distinct root, however many candidates name it.
Result<bool> BatchWriter::root_exists(std::int64_t id) {
  auto known = roots_.find(id);
  if (known != roots_.end()) return known->second;
  auto statement = KV_TRY(connection_.prepare(kRootExists));
  statement.bind(1, id);
  KV_CHECK(statement.step_row());
  const bool exists = KV_TRY(statement.boolean(0));
  roots_.emplace(id, exists);
  return exists;
}

PreparedFields BatchWriter::prepare(const CandidateView& candidate) {
  PreparedFields fields;
  fields.item_kind = stored_text(candidate.kind == EntryKind::Folder ? ItemKind::Folder : ItemKind::File);
  fields.identity_kind = stored_text(candidate.identity_kind);
  if (candidate.identity_kind == IdentityKind::Windows) {
    fields.volume_id = *candidate.volume_id;
    fields.file_id = *candidate.file_id;
  }
  if (candidate.size) fields.size = static_cast<std::int64_t>(*candidate.size);
  if (candidate.modified) fields.modified_at = floor_seconds(*candidate.modified);
  if (candidate.extension && !candidate.extension->empty()) {
    fields.extension = &normalized_extension(*candidate.extension);
  }
  fields.status = stored_text(candidate.status);
  if (candidate.status == ItemStatus::Available) fields.last_seen = batch_time_;
  return fields;
}

// A scan meets a handful of distinct extensions many times over.
const std::string& BatchWriter::normalized_extension(std::string_view raw) {
  std::string text(raw);
  auto it = extensions_.find(text);
  if (it == extensions_.end()) it = extensions_.emplace(text, normalize_name(text)).first;
  return it->second;
}

// The first valid candidate whose path an earlier one has, with the first
// that has it, as one pass in input order would find them.
Status BatchWriter::duplicate_phase() {
  std::optional<std::pair<std::size_t, std::size_t>> clash;
  {
    TextIndex paths;
    paths.build(candidates_, verdicts_, [](const CandidateView& c) { return c.normalized_path; });
    paths.for_each_group([&](std::span<const TextIndex::Entry> group) {
      for (std::size_t k = 1; k < group.size(); ++k) {
        if (clash && group[k].index > clash->first) return;
        const std::string_view path = candidates_.view(group[k].index).normalized_path;
        for (std::size_t j = 0; j < k; ++j) {
          if (candidates_.view(group[j].index).normalized_path != path) continue;
          clash = std::pair{group[k].index, group[j].index};
          return;
        }
      }
    });
  }
  if (clash) {
    return validation_error(kDuplicatePathInBatchMessage)
        .with_detail_text("field", "candidates")
        .with_detail_count("candidateIndex", clash->first)
        .with_detail_count("conflictingCandidateIndex", clash->second);
  }
  key_uses_.build(candidates_, verdicts_, [](const CandidateView& c) { return c.stable_key; });
  // Marked once here rather than looked up for each candidate.
  key_shared_.assign(candidates_.size(), false);
  key_uses_.for_each_group([&](std::span<const TextIndex::Entry> group) {
    for (std::size_t k = 1; k < group.size(); ++k) {
      const std::string_view key = candidates_.view(group[k].index).stable_key;
      for (std::size_t j = 0; j < k; ++j) {
        if (candidates_.view(group[j].index).stable_key != key) continue;
        key_shared_[group[j].index] = true;
        key_shared_[group[k].index] = true;
      }
    }
  });
  return {};
}

bool BatchWriter::unchanged(std::size_t index) const { return !unchanged_.empty() && unchanged_[index] != 0; }

// NOTES ON UNCHANGED ROWS. A rescan meets most rows as they are: the row at
// the candidate's path holds its key and every value it would write, and
// the candidate's turn writes only the time it was seen (kKeepUnchanged).
// Such a candidate is recognised here by one lookup of its path, is not
// loaded among the known rows, and its row is touched with all the others
// in one statement at the end. That gives the rows, outcomes and counters
// of the row-at-a-time form as long as no other write of the batch reaches
// the row:
//  1. No other candidate meets it by key (a candidate sharing its key with
//     another is never taken) or by path (two candidates with one path
//     fail the batch).
//  2. Parking and writing touch only rows met by key or path (1), and
//     claims only those, the items of recent moves and recent inserts,
//     which are never taken for unchanged, and rows that left (missing,
//     or at a path gone, so never met unchanged).
//  3. A moved folder's subtree moves, merges and changes root only below
//     the folder's old and new places: unchanged candidates there are
//     given back to the row-at-a-time form (release_unchanged_near_moves).
//  4. No trigger or index reads last_seen_at, and no unchanged row is
//     deleted (1 to 3), so touching it later writes the same row.
Status BatchWriter::unchanged_phase() {
  std::unordered_set<std::int64_t> recently_moved;
  for (const ItemMove& move : context_.recent) recently_moved.insert(move.item_id);
  for (const ItemMove& move : renamed_) recently_moved.insert(move.item_id);
  recently_moved.insert(fresh_.begin(), fresh_.end());
  unchanged_.assign(candidates_.size(), 0);
  const std::span<const std::uint8_t> in_new_folder = context_.in_new_folder;
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    if (verdicts_[i] || key_shared_[i]) continue;
    if (i < in_new_folder.size() && in_new_folder[i] != 0) continue;
    const CandidateView candidate = candidates_.view(i);
    auto statement = KV_TRY(connection_.prepare(kFindUnchanged));
    bind_row(statement, candidate, prepare(candidate));
    if (!KV_TRY(statement.step())) continue;
    const std::int64_t id = KV_TRY(statement.int64(0));
    if (!recently_moved.contains(id)) unchanged_[i] = id;
  }
  return {};
}

// The unchanged rows of candidates seen available (the others keep the
// time they were last seen, as the keep form's COALESCE does).
Status BatchWriter::touch_unchanged() {
  std::int64_t low = std::numeric_limits<std::int64_t>::max();
  std::int64_t high = 0;
  std::size_t count = 0;
  auto seen = [&](std::size_t i) { return unchanged(i) && candidates_.view(i).status == ItemStatus::Available; };
  for (std::size_t i = 0; i < unchanged_.size(); ++i) {
    if (!seen(i)) continue;
    low = std::min(low, unchanged_[i]);
    high = std::max(high, unchanged_[i]);
    ++count;
  }
  if (count == 0) return {};
  if (count <= kLookupChunk) {
    JsonList ids;
    for (std::size_t i = 0; i < unchanged_.size(); ++i) {
      if (seen(i)) ids.add_integer(unchanged_[i]);
    }
    auto touch = KV_TRY(connection_.prepare(kTouchListed));
    touch.bind(1, batch_time_).bind(2, ids.take());
    KV_CHECK(touch.run());
    return {};
  }
  IdSet ids(IdSet::Range{low, high});
  // Ids spread far apart (one of 2^40 beside small ones) would leave most
  // windows empty: the windows then start at the next id seen.
  const bool spread = static_cast<std::uint64_t>(high - low) / kTouchWindow > count;
  std::vector<std::int64_t> sorted;
  for (std::size_t i = 0; i < unchanged_.size(); ++i) {
    if (!seen(i)) continue;
    ids.add(unchanged_[i]);
    if (spread) sorted.push_back(unchanged_[i]);
  }
  std::sort(sorted.begin(), sorted.end());
  for (std::int64_t first = low;; ) {
    const std::int64_t last = high - first < kTouchWindow ? high : first + kTouchWindow - 1;
    auto touch = KV_TRY(connection_.prepare(kTouchRange));
    touch.bind(1, batch_time_).bind(2, first).bind(3, last).bind_pointer(4, &ids, IdSet::kPointerType);
    KV_CHECK(touch.run());
    if (last == high) return {};
    first = spread ? *std::upper_bound(sorted.begin(), sorted.end(), last) : last + 1;
  }
}

// Note 3: a folder candidate met by key at another path moves its subtree
// from below that path to below its own; any later move in the batch lies
// inside one of these places. The candidates inside them are looked up
// and written one at a time like every other.
Status BatchWriter::release_unchanged_near_moves() {
  const PathRules& rules = native_path_rules();
  std::vector<KeyRange> near;
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    if (verdicts_[i] || unchanged(i)) continue;
    const CandidateView candidate = candidates_.view(i);
    if (candidate.kind != EntryKind::Folder) continue;
    const KnownItem* item = known_.by_key(candidate.stable_key);
    if (item == nullptr || item->normalized_path == candidate.normalized_path) continue;
    near.push_back(rules.below(item->normalized_path));
    near.push_back(rules.below(candidate.normalized_path));
  }
  if (near.empty()) return {};
  std::sort(near.begin(), near.end(), [](const KeyRange& a, const KeyRange& b) { return a.low < b.low; });
  std::vector<KeyRange> merged;
  for (KeyRange& range : near) {
    if (!merged.empty() && range.low <= merged.back().high) {
      if (range.high > merged.back().high) merged.back().high = std::move(range.high);
    } else {
      merged.push_back(std::move(range));
    }
  }
  auto inside = [&](std::string_view path) {
    auto after = std::upper_bound(merged.begin(), merged.end(), path,
                                  [](std::string_view p, const KeyRange& r) { return p < r.low; });
    return after != merged.begin() && path < std::prev(after)->high;
  };
  std::vector<std::size_t> released;
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    if (unchanged(i) && inside(candidates_.view(i).normalized_path)) released.push_back(i);
  }
  for (std::size_t i : released) unchanged_[i] = 0;
  std::size_t next = 0;
  KV_CHECK(load_known_items(
      connection_, candidates_,
      [&](std::size_t i) {
        while (next < released.size() && released[next] < i) ++next;
        return next < released.size() && released[next] == i;
      },
      known_));
  return {};
}

bool BatchWriter::second_name(std::size_t index) const {
  return std::binary_search(second_names_.begin(), second_names_.end(), index);
}

// A known file met away from its row's path is a second name when another
// name of it in the batch is at that path, when an earlier name in the
// batch takes the row, or when the disk still has the file there; else it
// moves (9).
// A native key whose file id carries nothing beside the inode number: the
// file system keeps no birth time and reports no generation, and reuses
// inode numbers (NTFS at once, others later).
bool inode_only_key(std::string_view key) {
  constexpr std::size_t kDistinguisher = 9 + 16 + 1 + 16;  // "win32:v1:", volume, ":", inode
  return key.size() == kDistinguisher + 16 && key.starts_with("win32:v1:") &&
         key.substr(kDistinguisher).find_first_not_of('0') == std::string_view::npos;
}

// (11) A match by key that would move a row elsewhere must also agree on the
// kind of entry; where the key is the inode number alone, on the size and
// modification time too, unless the watcher saw that very move (a folder's
// rename, whose own time changes as its files are saved). A refused row
// gives its key up: its file is gone, since another one holds its inode.
Status BatchWriter::identity_phase() {
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    if (verdicts_[i] || unchanged(i) || key_shared_[i]) continue;
    const CandidateView candidate = candidates_.view(i);
    KnownItem* item = known_.by_key(candidate.stable_key);
    if (item == nullptr || item->identity != StoredIdentity::Windows ||
        item->normalized_path == candidate.normalized_path) {
      continue;
    }
    auto row = KV_TRY(connection_.prepare(kMatchedRow));
    row.bind(1, item->id);
    if (!KV_TRY(row.step())) continue;
    const PreparedFields fields = prepare(candidate);
    bool agrees = KV_TRY(row.text(0)) == fields.item_kind;
    if (agrees && inode_only_key(candidate.stable_key)) {
      const bool seen = std::any_of(context_.renames.begin(), context_.renames.end(), [&](const SeenRename& r) {
        return r.from_key == item->normalized_path && r.to_key == candidate.normalized_path;
      });
      agrees = seen || (KV_TRY(row.optional_int64(1)) == fields.size &&
                        KV_TRY(row.optional_int64(2)) == fields.modified_at);
    }
    if (agrees) continue;
    auto release = KV_TRY(connection_.prepare(kReleaseKey));
    release.bind(1, item->id);
    KV_CHECK(release.run());
    known_.clear_key(*item);
  }
  return {};
}

Status BatchWriter::names_phase() {
  second_names_.clear();
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    if (verdicts_[i] || unchanged(i)) continue;
    const CandidateView candidate = candidates_.view(i);
    const KnownItem* item = known_.by_key(candidate.stable_key);
    if (item == nullptr || item->normalized_path == candidate.normalized_path) continue;
    bool second = false;
    if (key_shared_[i]) {
      std::optional<std::size_t> first;
      key_uses_.for_each_index(candidate.stable_key, [&](std::size_t j) {
        if (!first) first = j;
        if (candidates_.view(j).normalized_path == item->normalized_path) second = true;
      });
      second = second || first != i;
    }
    if (!second && context_.still_there && item->identity == StoredIdentity::Windows) {
      second = context_.still_there(KV_TRY(display_path(item->id)), candidate.stable_key);
    }
    if (second) second_names_.push_back(i);
  }
  return {};
}

// Every item that a candidate is about to move leaves its old path first,
// so that paths exchanged inside one batch never meet the UNIQUE index.
Status BatchWriter::parking_phase() {
  std::vector<std::size_t> moving;  // candidates that take a known item elsewhere
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    if (verdicts_[i]) continue;
    const CandidateView candidate = candidates_.view(i);
    KnownItem* item = known_.by_key(candidate.stable_key);
    if (item != nullptr && item->normalized_path != candidate.normalized_path && !second_name(i)) {
      moving.push_back(i);
    }
  }
  KV_CHECK(claim_phase(moving));
  JsonList ids;
  std::vector<std::pair<std::string, std::int64_t>> folders;  // parked folders: the key each left, its id
  for (std::size_t i : moving) {
    const CandidateView candidate = candidates_.view(i);
    KnownItem* item = known_.by_key(candidate.stable_key);  // a claim may have taken it
    if (item == nullptr || item->normalized_path == candidate.normalized_path) continue;
    if (item->normalized_path.starts_with(kParkingPrefix)) continue;  // two names of one file
    ids.add_integer(item->id);
    if (candidate.kind == EntryKind::Folder) folders.emplace_back(item->normalized_path, item->id);
    parked_from_.emplace(item->id, item->normalized_path);
    known_.set_path(*item, parked_key(item->id));
  }
  if (ids.empty()) return {};
  // One statement for all: each parked path depends only on its own row.
  auto statement = KV_TRY(connection_.prepare(kParkMany));
  statement.bind(1, kParkingPrefix).bind(2, ids.take());
  KV_CHECK(statement.run());
  // A parked folder's subtree waits below its parked key, so that no
  // write meets it at its old place and no other folder's move takes it
  // along. Deepest first: a subtree parked inside another stays its own.
  // A folder moving alone, with no candidate below its old place, needs
  // none of that: its subtree moves once, straight to the new place.
  if (folders.size() == 1 && !candidate_below(folders.front().first)) return {};
  std::stable_sort(folders.begin(), folders.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [old_key, id] : folders) {
    KV_CHECK(park_subtree(old_key, id));
    subtree_parked_.insert(id);
  }
  return {};
}

// A file whose identity nothing knows, at the path a known file leaves,
// takes that item over before anything is parked: the program that wrote
// it kept the old file beside it (f~, f.orig), and the user's file, not
// the backup, keeps the classification. The file that left meets no row
// afterwards and becomes an item of its own. The same for an item that
// left the path in a recent batch, while it is missing or still where it
// went.
Status BatchWriter::claim_phase(const std::vector<std::size_t>& moving) {
  std::map<std::string, std::int64_t, std::less<>> leaving;  // path a file leaves -> its item
  for (std::size_t i : moving) {
    const CandidateView candidate = candidates_.view(i);
    const KnownItem* item = known_.by_key(candidate.stable_key);
    if (candidate.kind == EntryKind::File && item->identity != StoredIdentity::Damaged) {
      leaving.emplace(item->normalized_path, item->id);
    }
  }
  std::unordered_map<std::string_view, const ItemMove*> left;  // the latest move away from each path
  for (const ItemMove& move : context_.recent) {
    if (!move.folder) left[move.from_key] = &move;
  }
  // A name a seen rename took the item from, in this batch, counts as left
  // too: a save that renamed the file aside gives the item back to the name.
  for (const ItemMove& move : renamed_) left[move.from_key] = &move;
  const bool departures = !context_.departing.empty() || !context_.departed.empty();
  if (leaving.empty() && left.empty() && !departures) return {};
  // Unknown as the batch began: a claim frees the key its item had, and
  // the file carrying that key is the one that left, not a new one. A file
  // a recent batch first met while it was being written counts as new.
  std::vector<std::size_t> unknown;
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    if (verdicts_[i] || key_shared_[i] || unchanged(i) || second_name(i)) continue;  // an unchanged one has a known key
    const CandidateView candidate = candidates_.view(i);
    if (candidate.kind != EntryKind::File) continue;
    const KnownItem* known = known_.by_key(candidate.stable_key);
    if (known == nullptr || KV_TRY(fresh_and_bare(*known))) unknown.push_back(i);
  }
  std::vector<std::size_t> arrivals;  // not taken by a path: may take a file that left
  for (std::size_t i : unknown) {
    const CandidateView candidate = candidates_.view(i);
    if (auto it = leaving.find(candidate.normalized_path); it != leaving.end()) {
      KnownItem* item = known_.by_id(it->second);
      leaving.erase(it);
      // Still there: an earlier claim may have taken it elsewhere.
      if (item != nullptr && item->normalized_path == candidate.normalized_path) KV_CHECK(claim(i, *item));
      continue;
    }
    if (const KnownItem* at_path = known_.by_path(candidate.normalized_path); at_path != nullptr) {
      // Its own new row there still arrives; another item's row keeps the path.
      if (at_path->stable_key && *at_path->stable_key == candidate.stable_key) arrivals.push_back(i);
      continue;
    }
    if (auto recent = left.find(candidate.normalized_path); recent != left.end()) {
      KnownItem* item = KV_TRY(departed_item(*recent->second));
      if (item != nullptr) {
        KV_CHECK(claim(i, *item));
        continue;
      }
    }
    arrivals.push_back(i);
  }
  if (departures && !arrivals.empty()) KV_CHECK(claim_departures(arrivals));
  return {};
}

Result<bool> BatchWriter::fresh_and_bare(const KnownItem& item) {
  if (!fresh_.contains(item.id) || item.identity == StoredIdentity::Damaged) return false;
  auto statement = KV_TRY(connection_.prepare(kCarriesNothing));
  statement.bind(1, item.id);
  if (!KV_TRY(statement.step())) return false;
  return KV_TRY(statement.boolean(0));
}

// A file that left (its path gone) and a new file with its name, size and
// modification time, each the other's only match, are one file that moved
// where its identity could not follow: the new file takes the item over.
Status BatchWriter::claim_departures(const std::vector<std::size_t>& arrivals) {
  struct Departure {
    std::int64_t id = 0;
    std::optional<std::string> key;
    std::string path;
    StoredIdentity identity = StoredIdentity::Damaged;
    std::string name;
    std::int64_t size = 0;
    std::int64_t modified = 0;
    std::size_t matches = 0;
  };
  std::vector<Departure> departures;
  // An item a file of this batch took back has not left: its row now tells
  // of that file, which a copy of it must not take over.
  std::unordered_set<std::int64_t> seen;
  for (const auto& [index, id] : claimed_) seen.insert(id);
  // An item a seen rename carried has not left: it is where the rename put it.
  for (const ItemMove& move : renamed_) seen.insert(move.item_id);
  auto load = [&](std::int64_t id, bool recent) -> Status {
    if (!seen.insert(id).second) return {};
    auto row = KV_TRY(connection_.prepare(kDepartureRow));
    row.bind(1, id);
    if (!KV_TRY(row.step())) return {};
    if (KV_TRY(row.text(3)) != stored_text(ItemKind::File)) return {};
    if (recent && KV_TRY(row.text(4)) != stored_text(ItemStatus::Missing)) return {};
    auto size = KV_TRY(row.optional_int64(6));
    auto modified = KV_TRY(row.optional_int64(7));
    const StoredIdentity identity = stored_identity(KV_TRY(row.text(2)));
    if (!size || !modified || identity == StoredIdentity::Damaged) return {};
    departures.push_back({id, KV_TRY(row.optional_text(0)), KV_TRY(row.text(1)), identity, KV_TRY(row.text(5)),
                          *size, *modified, 0});
    return {};
  };
  for (std::int64_t id : context_.departing) KV_CHECK(load(id, false));
  for (std::int64_t id : context_.departed) KV_CHECK(load(id, true));
  if (departures.empty()) return {};

  auto matches = [&](const CandidateView& candidate, const Departure& departure) {
    return candidate.size && candidate.modified && candidate.name == departure.name &&
           static_cast<std::int64_t>(*candidate.size) == departure.size &&
           floor_seconds(*candidate.modified) == departure.modified;
  };
  std::vector<std::pair<std::size_t, Departure*>> pairs;  // arrival -> its only departure
  for (std::size_t i : arrivals) {
    const CandidateView candidate = candidates_.view(i);
    Departure* only = nullptr;
    std::size_t count = 0;
    for (Departure& departure : departures) {
      if (!matches(candidate, departure)) continue;
      ++departure.matches;
      only = &departure;
      ++count;
    }
    if (count == 1) pairs.emplace_back(i, only);
  }
  for (auto [i, departure] : pairs) {
    if (departure->matches != 1) continue;
    KnownItem* item = known_.by_id(departure->id);
    if (item == nullptr) {
      known_.load(departure->id, departure->key, departure->path, departure->identity);
      item = known_.by_id(departure->id);
    }
    // A candidate may have met it at its old path after all.
    if (item->normalized_path != departure->path) continue;
    KV_CHECK(claim(i, *item));
  }
  return {};
}

// The item of a recent move while it may be taken back: a file, missing
// or still where the move put it; loaded when no candidate met it.
Result<KnownItem*> BatchWriter::departed_item(const ItemMove& move) {
  auto statement = KV_TRY(connection_.prepare(kDepartedItem));
  statement.bind(1, move.item_id);
  if (!KV_TRY(statement.step())) return nullptr;
  const std::string path = KV_TRY(statement.text(1));
  if (KV_TRY(statement.text(3)) != stored_text(ItemKind::File)) return nullptr;
  if (path != move.to_key && KV_TRY(statement.text(4)) != stored_text(ItemStatus::Missing)) return nullptr;
  const StoredIdentity identity = stored_identity(KV_TRY(statement.text(2)));
  if (identity == StoredIdentity::Damaged) return nullptr;
  KnownItem* item = known_.by_id(move.item_id);
  if (item == nullptr) {
    known_.load(move.item_id, KV_TRY(statement.optional_text(0)), path, identity);
    item = known_.by_id(move.item_id);
  }
  return item->normalized_path == path ? item : nullptr;
}

// Candidate `index` takes the item: the keep form, written now so that the
// identity the item had is free for the file that left.
Status BatchWriter::claim(std::size_t index, KnownItem& item) {
  const CandidateView candidate = candidates_.view(index);
  const PreparedFields fields = prepare(candidate);
  // The row a recent batch gave the new file, bare, gives way (its key is
  // the candidate's).
  if (KnownItem* own = known_.by_key(candidate.stable_key); own != nullptr && own != &item) {
    (void)KV_TRY(merge_into(item.id, own->id));
  }
  KV_CHECK(update_row(item.id, candidate, fields));
  if (item.normalized_path != candidate.normalized_path) {
    known_.set_path(item, std::string(candidate.normalized_path));
  }
  known_.set_key(item, std::string(candidate.stable_key));
  item.identity = stored_identity(fields.identity_kind);
  claimed_.emplace(index, item.id);
  return {};
}

bool BatchWriter::candidate_below(std::string_view key) const {
  const KeyRange range = native_path_rules().below(key);
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    if (verdicts_[i]) continue;
    const std::string_view path = candidates_.view(i).normalized_path;
    if (path >= range.low && path < range.high) return true;
  }
  return false;
}

std::string BatchWriter::parked_key(std::int64_t id) { return std::string(kParkingPrefix) + std::to_string(id); }

Status BatchWriter::park_subtree(const std::string& old_key, std::int64_t id) {
  const PathRules& rules = native_path_rules();
  const KeyRange from = rules.below(old_key);
  auto statement = KV_TRY(connection_.prepare(kParkSubtree));
  statement.bind(1, parked_key(id) + rules.separator())
      .bind(2, static_cast<std::int64_t>(rules.join(old_key, "").size()))
      .bind(3, from.low)
      .bind(4, from.high);
  while (KV_TRY(statement.step())) {
    if (KnownItem* known = known_.by_id(KV_TRY(statement.int64(0)))) known_.set_path(*known, KV_TRY(statement.text(1)));
  }
  return {};
}

// A valid candidate that meets no row and whose key no other candidate
// has: nothing later can meet its row, so it may wait for a grouped insert.
bool BatchWriter::plain_insert(std::size_t index) const {
  if (verdicts_[index]) return false;
  const CandidateView candidate = candidates_.view(index);
  return !key_shared_[index] && known_.by_key(candidate.stable_key) == nullptr &&
         known_.by_path(candidate.normalized_path) == nullptr;
}

// Inserts the waiting candidates: a full group in one statement, fewer one
// by one.
Status BatchWriter::insert_group(BatchOutcome& outcome) {
  if (group_.empty()) return {};
  std::vector<std::int64_t> ids(group_.size(), 0);
  if (group_.size() == kInsertGroup) {
    auto statement = KV_TRY(connection_.prepare(insert_group_sql()));
    for (std::size_t r = 0; r < group_.size(); ++r) {
      const CandidateView candidate = candidates_.view(group_[r]);
      bind_row(statement, candidate, prepare(candidate), static_cast<int>(r) * kInsertParameters);
    }
    std::size_t returned = 0;
    while (KV_TRY(statement.step())) {
      const std::int64_t id = KV_TRY(statement.int64(0));
      const std::string path = KV_TRY(statement.text(1));
      // Rows come back in the order written; their paths tell them apart
      // all the same.
      std::size_t r = returned < group_.size() ? returned : 0;
      if (candidates_.view(group_[r]).normalized_path != path) {
        r = 0;
        while (r < group_.size() && candidates_.view(group_[r]).normalized_path != path) ++r;
        if (r == group_.size()) return integrity_error();
      }
      ids[r] = id;
      ++returned;
    }
    if (returned != group_.size()) return integrity_error();
  } else {
    for (std::size_t r = 0; r < group_.size(); ++r) {
      const CandidateView candidate = candidates_.view(group_[r]);
      KV_CHECK(insert(candidate, prepare(candidate)));
      ids[r] = connection_.last_insert_rowid();
    }
  }
  for (std::size_t r = 0; r < group_.size(); ++r) {
    CandidateOutcome one;
    one.candidate_index = group_[r];
    one.item_id = ids[r];
    one.kind = CandidateOutcomeKind::Inserted;
    KV_CHECK(tally(outcome, one));
    outcome.outcomes.push_back(one);
  }
  group_.clear();
  return {};
}

Result<CandidateOutcome> BatchWriter::write_candidate(std::size_t index) {
  CandidateOutcome outcome;
  outcome.candidate_index = index;
  const Verdict& verdict = verdicts_[index];
  if (verdict) {
    outcome.kind = *verdict == EntryRejection::NotIndexable ? CandidateOutcomeKind::Ignored
                                                            : CandidateOutcomeKind::Rejected;
    outcome.rejection = verdict;
    return outcome;
  }
  if (auto claimed = claimed_.find(index); claimed != claimed_.end()) {
    outcome.item_id = claimed->second;
    outcome.kind = CandidateOutcomeKind::Replaced;
    return outcome;
  }
  const CandidateView candidate = candidates_.view(index);
  // Prepared here rather than kept from the check phase: nothing in them
  // can fail, and a batch of a million candidates need not hold them all.
  const PreparedFields fields = prepare(candidate);
  KnownItem* by_key = known_.by_key(candidate.stable_key);
  KnownItem* by_path = known_.by_path(candidate.normalized_path);

  if (by_key != nullptr && (second_name(index) || (key_shared_[index] && shared_written_.contains(by_key->id)))) {
    // A second name (9): the row stays with the name that has it; a row of
    // this path's own keeps its identity and is seen where it is.
    outcome.kind = CandidateOutcomeKind::Updated;
    outcome.item_id = by_key->id;
    outcome.second_name = true;
    if (by_path != nullptr && by_path != by_key) {
      KV_CHECK(update_location(by_path->id, candidate, fields));
      outcome.item_id = by_path->id;
      outcome.second_name = false;
    }
    return outcome;
  }
  if (key_shared_[index]) {
    // Remembered once written; for a new file, from its insert below.
    if (by_key != nullptr) shared_written_.insert(by_key->id);
  }

  if (by_key == nullptr && by_path == nullptr) {
    KV_CHECK(insert(candidate, fields));
    const std::int64_t id = connection_.last_insert_rowid();
    // Only a later candidate with the same key can meet the new row: one
    // with the same path was refused by the duplicate phase.
    if (key_shared_[index]) {
      known_.load(id, std::string(candidate.stable_key), std::string(candidate.normalized_path),
                  stored_identity(fields.identity_kind));
      shared_written_.insert(id);
    }
    outcome.item_id = id;
    outcome.kind = CandidateOutcomeKind::Inserted;
    return outcome;
  }

  if (by_key == nullptr) {
    KnownItem& item = *by_path;
    outcome.item_id = item.id;
    const bool candidate_native = candidate.identity_kind == IdentityKind::Windows;
    bool refresh_in_place = false;
    if (item.identity == StoredIdentity::Windows) {
      // A native row met by a fallback candidate: the file system did not
      // answer this time; the row's identity is worth more than a guess.
      if (!candidate_native) {
        KV_CHECK(update_location(item.id, candidate, fields));
        outcome.kind = CandidateOutcomeKind::Updated;
        return outcome;
      }
    } else if (item.identity == StoredIdentity::Fallback) {
      // The volume started to report identities: the row is the same file.
      refresh_in_place =
          candidate_native && item.stable_key &&
          *item.stable_key ==
              fallback_identity(candidate.normalized_path, candidate.size, candidate.modified).stable_key;
    } else {
      return Unexpected{integrity_error()};
    }
    // Another file at the path (a safe save, a delete and re-create):
    // what the user attached to the path stays, only the file is new.
    KV_CHECK(update_row(item.id, candidate, fields));
    outcome.kind = refresh_in_place ? CandidateOutcomeKind::Updated : CandidateOutcomeKind::Replaced;
    known_.set_key(item, std::string(candidate.stable_key));
    item.identity = stored_identity(fields.identity_kind);
    return outcome;
  }

  KnownItem& item = *by_key;
  if (by_path != nullptr && by_path != by_key) {
    if (by_path->stable_key && key_uses_.contains(*by_path->stable_key)) {
      return Unexpected{validation_error(kPathCollisionMessage)
                            .with_detail_text("field", "candidates")
                            .with_detail_count("candidateIndex", index)};
    }
    outcome.removed_associations = KV_TRY(merge_into(item.id, by_path->id));
  }
  const bool same_path = item.normalized_path == candidate.normalized_path;
  // Where a folder's subtree sits now: below its parked key, or below the
  // key it left (parked alone, or its second name in this batch).
  std::string subtree_key;
  std::optional<std::string> old_display;
  bool folder_moves = false;
  if (!same_path) {
    std::string old_key = item.normalized_path;
    if (auto parked = parked_from_.find(item.id); parked != parked_from_.end()) {
      old_key = std::move(parked->second);
      parked_from_.erase(parked);
    }
    folder_moves = candidate.kind == EntryKind::Folder && old_key != candidate.normalized_path;
    ItemMove move{item.id, folder_moves, old_key, std::string(candidate.normalized_path), {},
                  std::string(candidate.path)};
    if (folder_moves) {
      subtree_key = subtree_parked_.contains(item.id) ? parked_key(item.id) : std::move(old_key);
      old_display = KV_TRY(display_path(item.id));
      move.from_path = *old_display;
    }
    if (move.from_key != move.to_key) moves_.push_back(std::move(move));
  }
  bool written = false;
  if (same_path && item.identity == stored_identity(fields.identity_kind)) {
    written = KV_TRY(keep_if(kKeepUnchanged, item.id, candidate, fields)) ||
              KV_TRY(keep_if(kKeepContent, item.id, candidate, fields));
  }
  if (!written) KV_CHECK(update_row(item.id, candidate, fields));
  if (!same_path) known_.set_path(item, std::string(candidate.normalized_path));
  item.identity = stored_identity(fields.identity_kind);
  if (folder_moves) {
    const std::uint64_t lost = KV_TRY(move_subtree(index, item.id, subtree_key, *old_display));
    saturating_add(outcome.removed_associations, lost);
  }
  outcome.item_id = item.id;
  outcome.kind = same_path ? CandidateOutcomeKind::Updated : CandidateOutcomeKind::Moved;
  return outcome;
}

// The item `gone` leaves its path to `keeper`: its attachments move over,
// then its row goes. Answers its tag links that did not move (the tags
// the keeper already had).
Result<std::uint64_t> BatchWriter::merge_into(std::int64_t keeper, std::int64_t gone) {
  std::int64_t carried = 0;
  for (std::string_view sql : {kCarryTagLinks, kCarryFolderLink, kCarryMarks}) {
    auto statement = KV_TRY(connection_.prepare(sql));
    statement.bind(1, keeper).bind(2, gone);
    KV_CHECK(statement.run());
    if (sql == kCarryTagLinks) carried = connection_.changes();
  }
  const std::uint64_t links = KV_TRY(clear_item_associations(gone));
  auto remove = KV_TRY(connection_.prepare(kDeleteItem));
  remove.bind(1, gone);
  KV_CHECK(remove.run());
  if (KnownItem* known = known_.by_id(gone)) known_.erase(*known);
  return links - std::min(links, static_cast<std::uint64_t>(carried));
}

Result<std::string> BatchWriter::display_path(std::int64_t id) {
  auto statement = KV_TRY(connection_.prepare(kDisplayPath));
  statement.bind(1, id);
  KV_CHECK(statement.step_row());
  return KV_TRY(statement.text(0));
}

// Read once per batch, and only when a folder moves.
Result<const std::vector<WatchRoot>*> BatchWriter::watch_roots() {
  if (!watch_roots_) watch_roots_ = KV_TRY(select_watch_roots(connection_));
  return &*watch_roots_;
}

// The folder of candidate `index` has just moved; its subtree lies below
// `old_key` (its parked key, or the key it left). Every row there follows
// by one prefix rewrite, ids and attachments kept, and takes the root that
// owns it where it now lies. A row already at a destination path is merged
// into the one arriving. Answers the tag links dropped by such merges.
Result<std::uint64_t> BatchWriter::move_subtree(std::size_t index, std::int64_t folder_id, const std::string& old_key,
                                                const std::string& old_display) {
  const CandidateView candidate = candidates_.view(index);
  const PathRules& rules = native_path_rules();
  const KeyRange from = rules.below(old_key);
  const KeyRange to = rules.below(candidate.normalized_path);
  const std::string new_prefix = rules.join(candidate.normalized_path, "");
  const std::string old_prefix = rules.join(old_key, "");
  const std::string old_display_prefix = rules.join(old_display, "");
  const std::string new_display_prefix = rules.join(candidate.path, "");

  std::uint64_t lost = 0;
  bool occupied = false;
  {
    auto any = KV_TRY(connection_.prepare(kAnyBelow));
    any.bind(1, to.low).bind(2, to.high);
    KV_CHECK(any.step_row());
    occupied = KV_TRY(any.boolean(0));
  }
  if (occupied) {
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    {
      auto collisions = KV_TRY(connection_.prepare(kCollisionsBelow));
      collisions.bind(1, new_prefix)
          .bind(2, static_cast<std::int64_t>(old_prefix.size()))
          .bind(3, from.low)
          .bind(4, from.high);
      while (KV_TRY(collisions.step())) {
        pairs.emplace_back(KV_TRY(collisions.int64(0)), KV_TRY(collisions.int64(1)));
        // A row this batch found on disk at the destination stays there:
        // the arriving row, which the batch did not see, is the stale one.
        auto key = KV_TRY(collisions.optional_text(2));
        if (key && key_uses_.contains(*key)) std::swap(pairs.back().first, pairs.back().second);
      }
    }
    for (auto [keeper, gone] : pairs) saturating_add(lost, KV_TRY(merge_into(keeper, gone)));
  }

  auto move = KV_TRY(connection_.prepare(move_subtree_sql()));
  move.bind(1, new_prefix)
      .bind(2, static_cast<std::int64_t>(old_prefix.size()))
      .bind(3, old_display_prefix)
      .bind(4, static_cast<std::int64_t>(old_display_prefix.size()))
      .bind(5, new_display_prefix)
      .bind(6, old_display)
      .bind(7, candidate.path)
      .bind(8, std::string(1, rules.separator()))
      .bind(9, from.low)
      .bind(10, from.high)
      .bind(11, folder_id);
  // Later candidates must meet the moved rows where they now are.
  const bool later = index + 1 < candidates_.size();
  while (KV_TRY(move.step())) {
    if (!later) continue;
    const std::int64_t id = KV_TRY(move.int64(0));
    std::string key = KV_TRY(move.text(2));
    if (KnownItem* known = known_.by_id(id)) {
      known_.set_path(*known, std::move(key));
    } else {
      known_.load(id, KV_TRY(move.optional_text(1)), std::move(key), stored_identity(KV_TRY(move.text(3))));
    }
  }

  // Each row takes the root that owns it by the one rule, over the enabled
  // roots and the folder's own (a rescan may name a disabled one). Without a
  // root at or below the folder every row has the owner of a row directly
  // in it: one range update, which a rename inside one root leaves unwritten.
  std::vector<WatchRoot> owners;
  bool root_inside = false;
  for (const WatchRoot& root : *KV_TRY(watch_roots())) {
    if (!root.enabled && root.id != candidate.watch_root_id) continue;
    owners.push_back(root);
    owners.back().enabled = true;
    auto key = rules.normalize_key(root.path);
    root_inside = root_inside || (key && rules.is_under(*key, candidate.normalized_path));
  }
  const RootOwnership ownership(owners, rules);
  if (!root_inside) {
    KV_CHECK(set_root_of_range(ownership.owner_id(rules.join(candidate.normalized_path, "x")), to));
  } else {
    KV_CHECK(set_root_of_each(ownership, to));
  }
  return lost;
}

DbStatus BatchWriter::set_root_of_each(const RootOwnership& ownership, const KeyRange& range) {
  std::map<std::optional<std::int64_t>, JsonList> moved;
  {
    auto rows = KV_TRY(connection_.prepare(kRootsOfRange));
    rows.bind(1, range.low).bind(2, range.high);
    while (KV_TRY(rows.step())) {
      const std::optional<std::int64_t> owner = ownership.owner_id(KV_TRY(rows.text(1)));
      if (owner != KV_TRY(rows.optional_int64(2))) moved[owner].add_integer(KV_TRY(rows.int64(0)));
    }
  }
  for (auto& [owner, ids] : moved) {
    auto update = KV_TRY(connection_.prepare(kRootByIds));
    update.bind(1, owner).bind(2, ids.take());
    KV_CHECK(update.run());
  }
  return {};
}

DbStatus BatchWriter::set_root_of_range(std::optional<std::int64_t> root_id, const KeyRange& range) {
  auto statement = KV_TRY(connection_.prepare(kRootOfRange));
  statement.bind(1, root_id).bind(2, range.low).bind(3, range.high);
  return statement.run();
}

// ?1 to ?16 of the insert and of the keep form.
// (From `base` + 1 on in a grouped insert.)
void BatchWriter::bind_row(Statement& statement, const CandidateView& candidate, const PreparedFields& fields,
                           int base) {
  statement.bind(base + 1, candidate.stable_key)
      .bind(base + 2, fields.volume_id)
      .bind(base + 3, fields.file_id)
      .bind(base + 4, candidate.path)
      .bind(base + 5, candidate.normalized_path)
      .bind(base + 6, candidate.parent_path)
      .bind(base + 7, candidate.name);
  if (fields.extension != nullptr) {
    statement.bind(base + 8, *fields.extension);
  } else {
    statement.bind(base + 8, std::nullopt);
  }
  statement.bind(base + 9, fields.item_kind)
      .bind(base + 10, fields.identity_kind)
      .bind(base + 11, fields.size)
      .bind(base + 12, fields.modified_at)
      .bind(base + 13, batch_time_)
      .bind(base + 14, fields.last_seen)
      .bind(base + 15, fields.status)
      .bind(base + 16, candidate.watch_root_id);
}

DbStatus BatchWriter::insert(const CandidateView& candidate, const PreparedFields& fields) {
  auto statement = KV_TRY(connection_.prepare(kInsert));
  bind_row(statement, candidate, fields);
  return statement.run();
}

DbStatus BatchWriter::update_row(std::int64_t id, const CandidateView& candidate, const PreparedFields& fields) {
  auto statement = KV_TRY(connection_.prepare(kKeepForm));
  bind_row(statement, candidate, fields);
  statement.bind(17, id);
  return statement.run();
}

DbResult<bool> BatchWriter::keep_if(std::string_view sql, std::int64_t id, const CandidateView& candidate,
                                    const PreparedFields& fields) {
  auto statement = KV_TRY(connection_.prepare(sql));
  bind_row(statement, candidate, fields);
  statement.bind(17, id);
  KV_CHECK(statement.run());
  return connection_.changes() > 0;
}

DbStatus BatchWriter::update_location(std::int64_t id, const CandidateView& candidate, const PreparedFields& fields) {
  auto statement = KV_TRY(connection_.prepare(kLocationForm));
  statement.bind(1, candidate.path)
      .bind(2, candidate.normalized_path)
      .bind(3, candidate.parent_path)
      .bind(4, candidate.name);
  if (fields.extension != nullptr) {
    statement.bind(5, *fields.extension);
  } else {
    statement.bind(5, std::nullopt);
  }
  statement.bind(6, fields.item_kind)
      .bind(7, fields.size)
      .bind(8, fields.modified_at)
      .bind(9, fields.last_seen)
      .bind(10, fields.status)
      .bind(11, candidate.watch_root_id)
      .bind(12, id);
  return statement.run();
}

// The tag links counted and removed, then the folder link (not counted).
Result<std::uint64_t> BatchWriter::clear_item_associations(std::int64_t id) {
  std::int64_t count = 0;
  {
    auto statement = KV_TRY(connection_.prepare(kAssociationCount));
    statement.bind(1, id);
    KV_CHECK(statement.step_row());
    count = KV_TRY(statement.int64(0));
  }
  if (count < 0) return Unexpected{integrity_error().with_detail_text("field", "removed_associations")};
  for (std::string_view sql : {kDeleteTagLinks, kDeleteFolderLink}) {
    auto statement = KV_TRY(connection_.prepare(sql));
    statement.bind(1, id);
    KV_CHECK(statement.run());
  }
  return static_cast<std::uint64_t>(count);
}

Status BatchWriter::tally(BatchOutcome& outcome, const CandidateOutcome& one) {
  switch (one.kind) {
    case CandidateOutcomeKind::Inserted: ++outcome.inserted; break;
    case CandidateOutcomeKind::Updated: ++outcome.updated; break;
    case CandidateOutcomeKind::Moved: ++outcome.moved; break;
    case CandidateOutcomeKind::Replaced: ++outcome.replaced; break;
    case CandidateOutcomeKind::Ignored: ++outcome.ignored; break;
    case CandidateOutcomeKind::Rejected: ++outcome.rejected; break;
  }
  if (std::numeric_limits<std::uint64_t>::max() - outcome.removed_associations < one.removed_associations) {
    return integrity_error();
  }
  outcome.removed_associations += one.removed_associations;
  return {};
}

}  // namespace

std::string_view rejection_message(EntryRejection rejection) {
  switch (rejection) {
    case EntryRejection::NotIndexable: return messages::kNotIndexable;
    case EntryRejection::EmptyPath: return "Le chemin d’affichage est vide.";
    case EntryRejection::EmptyNormalizedPath: return "Le chemin normalisé est vide.";
    case EntryRejection::NulByte: return "Une métadonnée contient un octet nul.";
    case EntryRejection::EmptyName: return "Le nom de l’entrée est vide.";
    case EntryRejection::EmptyIdentity: return "L’identité de l’entrée est vide.";
    case EntryRejection::IncompleteNativeIdentity: return "L’identité Win32 est incomplète.";
    case EntryRejection::SizeTooLarge: return "La taille de l’entrée dépasse SQLite.";
    case EntryRejection::InvalidRootId: return "L’identifiant de racine est invalide.";
    case EntryRejection::RootMissing: return "La racine surveillée n’existe plus.";
  }
  return messages::kNotIndexable;
}

Result<BatchOutcome> apply_scan_batch(Connection& connection, const CandidateSource& candidates,
                                      std::span<const ItemMove> recent) {
  BatchContext context;
  context.recent = recent;
  return apply_scan_batch(connection, candidates, context);
}

Result<BatchOutcome> apply_scan_batch(Connection& connection, const CandidateSource& candidates,
                                      const BatchContext& context) {
  return BatchWriter(connection, candidates, context, /*spot_unchanged=*/true).run();
}

Result<BatchOutcome> apply_scan_batch_row_by_row(Connection& connection, const CandidateSource& candidates,
                                                 std::span<const ItemMove> recent) {
  BatchContext context;
  context.recent = recent;
  return apply_scan_batch_row_by_row(connection, candidates, context);
}

Result<BatchOutcome> apply_scan_batch_row_by_row(Connection& connection, const CandidateSource& candidates,
                                                 const BatchContext& context) {
  return BatchWriter(connection, candidates, context, /*spot_unchanged=*/false).run();
}

Result<BatchOutcome> apply_scan_batch(Connection& connection, std::span<const ScanCandidate> candidates) {
  return apply_scan_batch(connection, CandidateSpan(candidates));
}

}  // namespace korvane::db::queries
