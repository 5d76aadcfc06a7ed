/*
 * Maintains the watched folders in `watch_roots` and keeps the root link and status of the rows in
 * `items` in step with them. The root functions read, add, enable, disable and delete rows.
 * RootOwnership, built from a list of roots, answers which of them a path key belongs to. Adoption
 * and re-owning both ask it before they write `watch_root_id`, so the two follow one rule. Paths
 * are compared by normalized key, and the functions that write many items read first, group the
 * ids, then update them inside one transaction.
 */
#include "db/watch_roots.h"

#include <map>
#include <set>
#include <utility>

#include "core/clock.h"
#include "db/json_list.h"
#include "db/scan_candidates.h"
#include "platform/file_system.h"

namespace korvane::db::queries {

namespace {

// The columns are read by position in watch_root_from_row, so the order here and there must change
// together.
constexpr std::string_view kSelectRoots =
    "SELECT id, path, recursive, enabled, created_at FROM watch_roots ORDER BY normalized_path, id";

// Rows without a root are few; the "+" keeps the lookup on the root index.
constexpr std::string_view kRootlessUnder =
    "SELECT id, normalized_path FROM items WHERE watch_root_id IS NULL AND "
    "(+normalized_path = ?1 OR (+normalized_path >= ?2 AND +normalized_path < ?3))";
// The ids travel as one JSON array in a single parameter, so the statement text stays the same for
// any number of ids.
constexpr std::string_view kAdoptByIds =
    "UPDATE items SET watch_root_id = ?1 WHERE id IN (SELECT value FROM json_each(?2))";
// Rows already at the status are neither written nor returned, so the ids that come back are the
// real changes.
constexpr std::string_view kStatusOfRoot =
    "UPDATE items SET status = ?1 WHERE watch_root_id = ?2 AND status <> ?1 RETURNING id";
// With an empty array NOT IN holds for every row, so a scan that saw nothing yields all the items
// of the root.
constexpr std::string_view kUnseenOfRoot =
    "SELECT id, path, normalized_path, item_kind FROM items WHERE watch_root_id = ?1 AND id NOT IN "
    "(SELECT value FROM json_each(?2))";
constexpr std::string_view kStatusByIds =
    "UPDATE items SET status = ?1 WHERE id IN (SELECT value FROM json_each(?2)) AND status <> ?1 RETURNING id";

// Merges the returned ids into a set shared by several statements, which removes duplicates and
// leaves them in ascending order.
DbStatus collect_ids(Statement& statement, std::set<std::int64_t>& ids) {
  while (KV_TRY(statement.step())) ids.insert(KV_TRY(statement.int64(0)));
  return {};
}

// The rows without a root at or below the key that the ownership rule gives
// this root (not those of an inner root, nor what a non-recursive root does
// not cover).
Status adopt_rootless_rows(Connection& connection, std::int64_t watch_root_id, std::string_view root_key,
                           std::span<const WatchRoot> owners) {
  // An empty key is how a caller asks for no adoption.
  if (root_key.empty()) return {};
  const PathRules& rules = native_path_rules();
  // Keys below the root share its key and a separator; a top folder's key
  // already ends with one.
  const std::string low = rules.join(root_key, "");
  // The range [low, high) holds the keys that start with low. With '/' as separator, root "/a/b"
  // gives low "/a/b/" and high "/a/b0", as '0' is the byte after '/'. "/a/bc" falls outside, and
  // so does "/a/b" itself, hence the separate equality in the query.
  std::string high = low;
  high.back() = static_cast<char>(high.back() + 1);
  const RootOwnership ownership(owners);
  auto rows = KV_TRY(connection.prepare(kRootlessUnder));
  rows.bind(1, root_key).bind(2, low).bind(3, high);
  // Ids are gathered before the update, so the column the query filters on does not change while
  // its rows are being stepped.
  JsonList adopted;
  while (KV_TRY(rows.step())) {
    const std::string key = KV_TRY(rows.text(1));
    // The SQL range only narrows the rows; the path rules and the ownership of each key decide.
    if (!rules.is_under(key, root_key)) continue;
    if (ownership.owner_id(key) == watch_root_id) adopted.add_integer(KV_TRY(rows.int64(0)));
  }
  if (adopted.empty()) return {};
  auto update = KV_TRY(connection.prepare(kAdoptByIds));
  update.bind(1, watch_root_id).bind(2, adopted.take());
  KV_CHECK(update.run());
  return {};
}

}  // namespace

DbResult<WatchRoot> watch_root_from_row(const Statement& row) {
  WatchRoot root;
  root.id = KV_TRY(row.int64(0));
  root.path = KV_TRY(row.text(1));
  root.recursive = KV_TRY(row.boolean(2));
  root.enabled = KV_TRY(row.boolean(3));
  root.created_at = KV_TRY(row.int64(4));
  return root;
}

Result<std::vector<WatchRoot>> select_watch_roots(Connection& connection) {
  auto statement = KV_TRY(connection.prepare(kSelectRoots));
  std::vector<WatchRoot> roots;
  while (KV_TRY(statement.step())) roots.push_back(KV_TRY(watch_root_from_row(statement)));
  return roots;
}

Result<WatchRoot> insert_watch_root(Connection& connection, std::string_view path, bool recursive,
                                    platform::FileSystem& fs) {
  // A NUL inside the path would cut it short in system calls that take C strings, so a different
  // folder could be looked at.
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return Unexpected{validation_error(kInvalidRootPathMessage).with_detail_text("field", "path")};
  }
  // The key guards the disk access: nothing that does not normalise is looked at.
  std::string key = KV_TRY(normalize_db_path(path));

  const std::string owned(path);
  // Links are not followed: the entry is judged by what it is itself, not by its target.
  auto metadata = fs.metadata(owned, /*follow=*/false);
  // Missing, unreadable or offline: the system's reason is not the user's concern.
  if (!metadata) return Unexpected{io_error()};
  const WalkEntry entry = entry_from_metadata(owned, *metadata, /*follow=*/false);
  if (entry.kind != EntryKind::Folder) {
    return Unexpected{validation_error(kRootNotFolderMessage).with_detail_text("field", "path")};
  }

  {
    auto exists = KV_TRY(connection.prepare("SELECT EXISTS(SELECT 1 FROM watch_roots WHERE normalized_path = ?1)"));
    exists.bind(1, key);
    KV_CHECK(exists.step_row());
    if (KV_TRY(exists.boolean(0))) return Unexpected{already_exists_error(kRootAlreadyWatchedMessage)};
  }

  const std::int64_t now = KV_TRY(now_unix_seconds());
  auto insert = KV_TRY(connection.prepare(
      "INSERT INTO watch_roots (path, normalized_path, recursive, enabled, created_at) VALUES (?1, ?2, ?3, 1, ?4)"));
  insert.bind(1, path).bind(2, key).bind(3, recursive).bind(4, now);
  KV_CHECK(insert.run());
  // The fields are given by position, and id and created_at share a type, so swapping them would
  // still compile. The row id must be read before another insert on this connection replaces it.
  return WatchRoot{owned, connection.last_insert_rowid(), now, recursive, true};
}

Status delete_watch_root(Connection& connection, std::int64_t id) {
  if (id <= 0) return validation_error(messages::kIdNotPositive).with_detail_text("field", "watchRootId");
  auto statement = KV_TRY(connection.prepare("DELETE FROM watch_roots WHERE id = ?1"));
  statement.bind(1, id);
  KV_CHECK(statement.run());
  // The count belongs to the last write on the connection, so it is read straight after the
  // delete; zero means no root had this id.
  if (connection.changes() == 0) return not_found_error("watchRoot", id);
  return {};
}

// Returns the root for this path, enabled and with the requested depth, adding it only when no
// stored root matches. The folder on disk is looked at only when adding, so a known root is
// returned even while its folder cannot be reached.
Result<WatchRoot> ensure_watch_root(Connection& connection, std::string_view path, bool recursive,
                                    platform::FileSystem& fs) {
  const std::string key = KV_TRY(normalize_db_path(path));
  std::vector<WatchRoot> roots = KV_TRY(select_watch_roots(connection));
  for (WatchRoot& root : roots) {
    // The stored path decides, not the stored key: a row written by an older
    // rule set is still found by what it names today.
    auto root_key = normalize_db_path(root.path);
    if (!root_key || *root_key != key) continue;
    // A root that already matches costs no write.
    if (root.recursive != recursive || !root.enabled) {
      auto update = KV_TRY(connection.prepare("UPDATE watch_roots SET recursive = ?1, enabled = 1 WHERE id = ?2"));
      update.bind(1, recursive).bind(2, root.id);
      KV_CHECK(update.run());
    }
    root.recursive = recursive;
    root.enabled = true;
    return std::move(root);
  }
  return insert_watch_root(connection, path, recursive, fs);
}

// Without ids, gives the enabled roots. With ids, gives exactly those roots, disabled ones
// included, or fails if one is unknown; an empty list gives no roots. The result keeps the order
// of the select, not that of the ids.
Result<std::vector<WatchRoot>> resolve_watch_roots(Connection& connection,
                                                   const std::optional<std::vector<std::int64_t>>& ids) {
  std::vector<WatchRoot> roots = KV_TRY(select_watch_roots(connection));
  std::vector<WatchRoot> kept;
  if (!ids) {
    for (WatchRoot& root : roots) {
      if (root.enabled) kept.push_back(std::move(root));
    }
    return kept;
  }
  const std::set<std::int64_t> wanted(ids->begin(), ids->end());
  // The set is sorted, so checking its first element checks them all: 5, -2, 5 becomes -2, 5 and
  // fails on -2.
  if (!wanted.empty() && *wanted.begin() <= 0) {
    return Unexpected{validation_error(kRootIdsNotPositiveMessage).with_detail_text("field", "watchRootIds")};
  }
  std::set<std::int64_t> found;
  for (WatchRoot& root : roots) {
    if (!wanted.contains(root.id)) continue;
    found.insert(root.id);
    kept.push_back(std::move(root));
  }
  for (std::int64_t id : wanted) {
    if (!found.contains(id)) return Unexpected{not_found_error("watchRoot", id)};
  }
  return kept;
}

// The candidates point into the given roots, so that list must outlive this object and stay
// unmodified. Disabled roots and those whose path does not normalize own nothing, which leaves
// their items to an outer root.
RootOwnership::RootOwnership(std::span<const WatchRoot> roots, const PathRules& rules) : rules_(rules) {
  for (const WatchRoot& root : roots) {
    if (!root.enabled) continue;
    if (auto key = rules_.normalize_key(root.path)) roots_.push_back({&root, std::move(*key)});
  }
}

// The innermost covering root wins. With "/a" recursive and "/a/b" not, "/a/b/c" goes to "/a/b" as
// its direct child, while "/a/b/c/d" goes to "/a", because its parent is "/a/b/c". The folder
// "/a/b" itself also goes to "/a": a non-recursive root does not cover its own key.
const WatchRoot* RootOwnership::owner(std::string_view key) const {
  const Candidate* best = nullptr;
  std::optional<std::string> parent;  // computed once, only if a non-recursive root is met
  for (const Candidate& root : roots_) {
    bool covers = false;
    if (root.root->recursive) {
      covers = rules_.is_under(key, root.key);
    } else if (key != root.key && rules_.is_under(key, root.key)) {
      if (!parent) parent = rules_.parent(key);
      covers = *parent == root.key;
    }
    // Roots covering the same key are nested, so the longest key is the deepest; on equal keys the
    // later root in the list wins.
    if (covers && (best == nullptr || root.key.size() >= best->key.size())) best = &root;
  }
  return best == nullptr ? nullptr : best->root;
}

std::optional<std::int64_t> RootOwnership::owner_id(std::string_view key) const {
  const WatchRoot* root = owner(key);
  if (root == nullptr) return std::nullopt;
  return root->id;
}

// Gives all items of the root `status` when it is set; otherwise asks `status_of` about each item
// not in `seen`. Returns the ids whose status changed, in ascending order; an item that was only
// adopted is not among them.
Result<std::vector<std::int64_t>> update_root_item_statuses(Connection& connection, std::int64_t watch_root_id,
                                                            std::string_view adopt_key,
                                                            std::span<const WatchRoot> owners,
                                                            std::span<const std::int64_t> seen,
                                                            std::optional<ItemStatus> status,
                                                            const UnseenItemStatus& status_of) {
  if (watch_root_id < 1) {
    return Unexpected{validation_error(messages::kIdNotPositive).with_detail_text("field", "watchRootId")};
  }
  auto transaction = KV_TRY(Transaction::begin(connection));
  // Adoption comes first, so that the status queries below, which select by root, also reach the
  // rows just adopted.
  KV_CHECK(adopt_rootless_rows(connection, watch_root_id, adopt_key, owners));
  std::set<std::int64_t> changed;
  if (status) {
    auto statement = KV_TRY(connection.prepare(kStatusOfRoot));
    statement.bind(1, stored_text(*status)).bind(2, watch_root_id);
    KV_CHECK(collect_ids(statement, changed));
  } else {
    // Grouping by new status needs one update per status rather than one per item, and starts
    // writing only after the unseen rows are read.
    std::map<ItemStatus, JsonList> ids_by_status;
    {
      auto unseen = KV_TRY(connection.prepare(kUnseenOfRoot));
      unseen.bind(1, watch_root_id).bind(2, json_integer_list(seen));
      // Reused for every row, so each field has to be assigned in each pass.
      UnseenItem item;
      while (KV_TRY(unseen.step())) {
        item.id = KV_TRY(unseen.int64(0));
        item.path = KV_TRY(unseen.text(1));
        item.normalized_path = KV_TRY(unseen.text(2));
        item.folder = KV_TRY(unseen.text(3)) == stored_text(ItemKind::Folder);
        // No value from `status_of` leaves the item as it is.
        if (auto next = status_of(item)) ids_by_status[*next].add_integer(item.id);
      }
    }
    for (auto& [next, ids] : ids_by_status) {
      auto statement = KV_TRY(connection.prepare(kStatusByIds));
      statement.bind(1, stored_text(next)).bind(2, ids.take());
      KV_CHECK(collect_ids(statement, changed));
    }
  }
  KV_CHECK(transaction.commit());
  return std::vector<std::int64_t>(changed.begin(), changed.end());
}

Status reown_items(Connection& connection) {
  const std::vector<WatchRoot> roots = KV_TRY(select_watch_roots(connection));
  const RootOwnership ownership(roots);
  const PathRules& rules = native_path_rules();
  // Only a non-recursive root can hold rows the rule gives elsewhere: those
  // written when it was recursive, or when any root under which it lay owned
  // every depth below it.
  std::map<std::optional<std::int64_t>, JsonList> moved;
  for (const WatchRoot& root : roots) {
    if (!root.enabled || root.recursive) continue;
    auto root_key = rules.normalize_key(root.path);
    if (!root_key) continue;
    auto rows = KV_TRY(connection.prepare("SELECT id, normalized_path FROM items WHERE watch_root_id = ?1"));
    rows.bind(1, root.id);
    while (KV_TRY(rows.step())) {
      const std::string key = KV_TRY(rows.text(1));
      // Direct children stay without a lookup; the root folder's own row and anything deeper go
      // through the ownership rule.
      if (key != *root_key && rules.parent(key) == *root_key) continue;
      const std::optional<std::int64_t> owner = ownership.owner_id(key);
      // An item no root covers has an empty owner, which also differs from the id, so it is
      // grouped under the empty key and loses its root.
      if (owner != root.id) moved[owner].add_integer(KV_TRY(rows.int64(0)));
    }
  }
  if (moved.empty()) return {};
  auto transaction = KV_TRY(Transaction::begin(connection));
  for (auto& [owner, ids] : moved) {
    auto update =
        KV_TRY(connection.prepare("UPDATE items SET watch_root_id = ?1 WHERE id IN (SELECT value FROM json_each(?2))"));
    update.bind(1, owner).bind(2, ids.take());
    KV_CHECK(update.run());
  }
  KV_CHECK(transaction.commit());
  return {};
}

// Disables the root and marks its items offline in one transaction. The items keep their root id,
// so they remain tied to it. An unknown id changes no row and still succeeds.
Status keep_root_offline(Connection& connection, std::int64_t id) {
  auto transaction = KV_TRY(Transaction::begin(connection));
  // The lambda gathers the database errors of both updates and the commit, so that they are mapped
  // in one place.
  auto body = [&]() -> DbStatus {
    auto root = KV_TRY(connection.prepare_uncached("UPDATE watch_roots SET enabled = 0 WHERE id = ?1"));
    KV_CHECK(root.bind(1, id).run());
    auto items = KV_TRY(connection.prepare_uncached(
        "UPDATE items SET status = 'volume_offline' WHERE watch_root_id = ?1 AND status <> 'volume_offline'"));
    KV_CHECK(items.bind(1, id).run());
    return transaction.commit();
  };
  if (auto done = body(); !done) return map_sqlite_error(done.error());
  return {};
}

}  // namespace korvane::db::queries
