/*
 * Reads and writes the items table for a chosen set of ids or path keys, and computes the library
 * counters. The two batch writes follow one path: ids become an ordered set, a transaction opens,
 * every id is checked for a row, and only then do the changes run, with the commit last. The other
 * writes open no transaction; set_status_at_keys can run several statements, so a caller that
 * needs them applied together has to hold one around the call. Path keys are compared as given, so
 * they must already be in the normalised form of the column.
 */
#include "db/item_sets.h"

#include <array>
#include <limits>

#include "db/items.h"
#include "db/json_list.h"
#include "core/names.h"
#include "core/paths.h"

namespace korvane::db::queries {

Result<std::set<std::int64_t>> collect_unique_ids(std::span<const std::int64_t> ids,
                                                  std::string_view field) {
  // The set both sorts and removes repeats: 7, 3, 7 becomes 3, 7. The loops over it therefore
  // touch each row once, and the counts they build are of distinct items.
  std::set<std::int64_t> unique;
  for (const std::int64_t id : ids) {
    if (id < 1) return validation_error(kItemIdNotPositive).with_detail_text("field", field);
    unique.insert(id);
  }
  return unique;
}

Status ensure_exists(Connection& connection, std::string_view table, std::string_view entity,
                     std::int64_t id) {
  // A table name cannot be bound to a placeholder, so each known table has its own fixed text. The
  // name passed in is only compared and does not become part of the SQL.
  std::string_view sql;
  if (table == "items") {
    sql = "SELECT EXISTS(SELECT 1 FROM items WHERE id = ?1)";
  } else if (table == "tags") {
    sql = "SELECT EXISTS(SELECT 1 FROM tags WHERE id = ?1)";
  } else {
    return integrity_error();
  }
  auto stmt = KV_TRY(connection.prepare(sql));
  stmt.bind(1, id);
  // SELECT EXISTS answers with one row holding 0 or 1 whether or not the id is there, so absence
  // is read from the value and not from a lack of rows.
  KV_CHECK(stmt.step_row());
  if (!KV_TRY(stmt.boolean(0))) return not_found_error(entity, id);
  return {};
}

namespace {

// Every id is checked before the first write, in ascending order, so the
// smallest missing id is the one reported.
Status ensure_items_exist(Connection& connection, const std::set<std::int64_t>& ids) {
  for (const std::int64_t id : ids) KV_CHECK(ensure_exists(connection, "items", "item", id));
  return {};
}

}  // namespace

// Runs one prepared update per distinct id. An empty list passes the checks, updates nothing and
// still commits.
Status set_items_favorite(Connection& connection, const records::SetFavoriteInput& input) {
  const auto ids = KV_TRY(collect_unique_ids(input.item_ids, "itemIds"));
  auto transaction = KV_TRY(Transaction::begin(connection));
  KV_CHECK(ensure_items_exist(connection, ids));
  {
    // The inner block ends the statement's life before the commit below it.
    auto update = KV_TRY(connection.prepare("UPDATE items SET is_favorite = ?1 WHERE id = ?2"));
    for (const std::int64_t id : ids) {
      update.bind(1, input.favorite).bind(2, id);
      KV_CHECK(update.run());
      // SQLite accepts new bindings on a statement that has been stepped only after a reset, so
      // each round ends with one.
      update.reset();
    }
  }
  KV_CHECK(transaction.commit());
  return {};
}

// Deletes the items one by one and adds up both totals on the way: an item with three tag links
// adds 1 to removed_items and 3 to removed_associations.
Result<RemoveItemsResult> remove_items_from_library(Connection& connection,
                                                    const records::RemoveItemsInput& input) {
  const auto ids = KV_TRY(collect_unique_ids(input.item_ids, "itemIds"));
  auto transaction = KV_TRY(Transaction::begin(connection));
  KV_CHECK(ensure_items_exist(connection, ids));
  RemoveItemsResult result;
  {
    auto count = KV_TRY(connection.prepare("SELECT COUNT(*) FROM item_tags WHERE item_id = ?1"));
    auto remove = KV_TRY(connection.prepare("DELETE FROM items WHERE id = ?1"));
    for (const std::int64_t id : ids) {
      // The links have to be counted before the delete. The cascade takes them away with the item,
      // and SQLite's change count leaves out rows removed by foreign key actions.
      count.bind(1, id);
      KV_CHECK(count.step_row());
      const std::uint64_t links = KV_TRY(count_to_u64(KV_TRY(count.int64(0)), "removed_associations"));
      count.reset();
      // The room left is compared instead of the sum, because an unsigned sum would wrap and pass
      // the test. Returning here skips the commit.
      if (links > std::numeric_limits<std::uint64_t>::max() - result.removed_associations)
        return integrity_error();
      result.removed_associations += links;
      remove.bind(1, id);
      KV_CHECK(remove.run());
      remove.reset();
      // Read straight after the delete, since the next write on the connection replaces this
      // number.
      result.removed_items += static_cast<std::uint64_t>(connection.changes());
    }
  }
  KV_CHECK(transaction.commit());
  return result;
}

Status set_item_status(Connection& connection, std::int64_t id, ItemStatus status) {
  auto update = KV_TRY(connection.prepare("UPDATE items SET status = ?1 WHERE id = ?2"));
  // Binds the stored spelling, which parse_item_status can read back; the wire form
  // "volumeOffline" would be taken for a damaged row.
  update.bind(1, stored_text(status)).bind(2, id);
  KV_CHECK(update.run());
  return {};
}

Status write_relinked_item(Connection& connection, std::int64_t id, const RelinkedLocation& location) {
  auto update = KV_TRY(connection.prepare(
      "UPDATE items SET stable_key = ?1, volume_id = ?2, file_id = ?3, path = ?4, normalized_path = ?5, "
      "parent_path = ?6, name = ?7, extension = ?8, identity_kind = ?9, size_bytes = ?10, modified_at = ?11, "
      "last_seen_at = ?12, status = 'available', watch_root_id = ?13 WHERE id = ?14"));
  // The order must follow ?1 to ?14. The status is a literal in the text and takes no placeholder,
  // so watch_root_id is the thirteenth value and the id the last.
  update.bind_all(location.stable_key, location.volume_id, location.file_id, location.path, location.normalized_path,
                  location.parent_path, location.name, location.extension, stored_text(location.identity_kind),
                  location.size_bytes, location.modified_at, location.last_seen_at, location.watch_root_id, id);
  KV_CHECK(update.run());
  return {};
}

// The outer Result carries a failed query, the inner optional the plain absence of a row, so
// callers can tell the two apart.
Result<std::optional<std::int64_t>> find_item_id_by_path(Connection& connection, std::string_view key) {
  auto statement = KV_TRY(connection.prepare("SELECT id FROM items WHERE normalized_path = ?1"));
  statement.bind(1, key);
  if (!KV_TRY(statement.step())) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{KV_TRY(statement.int64(0))};
}

Result<bool> item_at_path_or_key(Connection& connection, std::string_view key, std::string_view stable_key) {
  // The two halves are independent: the row at the key and the row with the identity may be
  // different items, and either one is enough.
  auto statement = KV_TRY(connection.prepare(
      "SELECT EXISTS(SELECT 1 FROM items WHERE normalized_path = ?1) OR "
      "EXISTS(SELECT 1 FROM items WHERE stable_key = ?2)"));
  statement.bind(1, key).bind(2, stable_key);
  KV_CHECK(statement.step_row());
  return KV_TRY(statement.boolean(0));
}

Result<bool> item_at_or_below_path_or_key(Connection& connection, std::string_view key, std::string_view stable_key) {
  // The range holds what lies under the key but not the key itself, which is why the query tests
  // ?1 by equality as well. Its low end is included and its high end is not.
  const KeyRange below = native_path_rules().below(key);
  auto statement = KV_TRY(connection.prepare(
      "SELECT EXISTS(SELECT 1 FROM items WHERE normalized_path = ?1) OR "
      "EXISTS(SELECT 1 FROM items WHERE normalized_path >= ?2 AND normalized_path < ?3) OR "
      "EXISTS(SELECT 1 FROM items WHERE stable_key = ?4)"));
  statement.bind(1, key).bind(2, below.low).bind(3, below.high).bind(4, stable_key);
  KV_CHECK(statement.step_row());
  return KV_TRY(statement.boolean(0));
}

namespace {

// What is below a folder cannot be read once the folder cannot: it takes the
// folder's status. Only the rows that change count.
Status set_status_below(Connection& connection, ItemStatus status, std::string_view folder_key,
                        std::set<std::int64_t>& affected) {
  const KeyRange below = native_path_rules().below(folder_key);
  // The filter on the old status keeps rows that already have it from being rewritten and
  // returned. RETURNING makes the update yield ids, so it is stepped like a query.
  auto statement = KV_TRY(connection.prepare(
      "UPDATE items SET status = ?1 WHERE normalized_path >= ?2 AND normalized_path < ?3 AND status <> ?1 "
      "RETURNING id"));
  statement.bind(1, stored_text(status)).bind(2, below.low).bind(3, below.high);
  while (KV_TRY(statement.step())) affected.insert(KV_TRY(statement.int64(0)));
  return {};
}

}  // namespace

// Keys reach the table by two routes, in bulk through a JSON list or singly when the list cannot
// carry them. Both routes collect folders, whose contents are updated at the end.
Status set_status_at_keys(Connection& connection, ItemStatus status, std::span<const std::string> keys,
                          std::set<std::int64_t>& affected) {
  JsonList list;
  std::vector<std::string> folders;
  for (const std::string& key : keys) {
    if (JsonList::can_carry(key)) {
      list.add_text(key);
      continue;
    }
    auto id = KV_TRY(find_item_id_by_path(connection, key));
    // A key without an item is passed over and is not an error, just as the bulk update simply
    // matches no row for it.
    if (!id) continue;
    KV_CHECK(set_item_status(connection, *id, status));
    affected.insert(*id);
    folders.push_back(key);  // a file has nothing below it
  }
  if (!list.empty()) {
    auto statement = KV_TRY(connection.prepare(
        "UPDATE items SET status = ?1 WHERE normalized_path IN (SELECT value FROM json_each(?2)) "
        "RETURNING id, item_kind = 'folder', normalized_path"));
    statement.bind(1, stored_text(status)).bind(2, list.take());
    while (KV_TRY(statement.step())) {
      affected.insert(KV_TRY(statement.int64(0)));
      // The folder test is computed by SQL as a boolean column, and the key comes from the row
      // itself because the update does not say which list entry it matched.
      if (KV_TRY(statement.boolean(1))) folders.push_back(KV_TRY(statement.text(2)));
    }
  }
  // When a folder and its subfolder are both among the keys, the subfolder already has the status
  // by now, so the sweep of the outer folder skips its row; the set keeps each id once in any
  // case.
  for (const std::string& folder : folders) KV_CHECK(set_status_below(connection, status, folder, affected));
  return {};
}

Result<std::vector<std::string>> unavailable_paths_below(Connection& connection, std::string_view folder_key) {
  const KeyRange range = native_path_rules().below(folder_key);
  // With INDEXED BY, SQLite refuses to prepare the statement if this index is missing or unusable,
  // instead of falling back to a slower scan. A change to the index or to these conditions has to
  // keep the two matching.
  auto statement = KV_TRY(connection.prepare(
      "SELECT path FROM items INDEXED BY idx_items_unavailable_path "
      "WHERE normalized_path >= ?1 AND normalized_path < ?2 AND status <> 'available'"));
  statement.bind(1, range.low).bind(2, range.high);
  std::vector<std::string> paths;
  while (KV_TRY(statement.step())) paths.push_back(KV_TRY(statement.text(0)));
  return paths;
}

Result<LibraryStats> get_library_stats(Connection& connection) {
  // Untagged items are the items less those with a link, whose number the
  // library keeps up to date, instead of a probe of every item.
  auto stmt = KV_TRY(connection.prepare(
      "SELECT total, total - (SELECT value FROM derived_state WHERE key = 'tagged_items'), "
      "(SELECT COUNT(*) FROM items WHERE is_favorite = 1), "
      "(SELECT COUNT(*) FROM items WHERE status = 'missing'), "
      "(SELECT COUNT(*) FROM tags) FROM (SELECT COUNT(*) AS total FROM items)"));
  KV_CHECK(stmt.step_row());
  // These names label the counts for count_to_u64 and must stay in the order of the SELECT's
  // columns. The return below relies on the same order, since it fills LibraryStats by member
  // position.
  constexpr std::array<std::string_view, 5> kColumns{"total_items", "untagged_items", "favorite_items",
                                                     "missing_items", "total_tags"};
  std::array<std::uint64_t, 5> counts{};
  for (std::size_t i = 0; i < kColumns.size(); ++i)
    counts[i] = KV_TRY(count_to_u64(KV_TRY(stmt.int64(static_cast<int>(i))), kColumns[i]));
  return LibraryStats{counts[0], counts[1], counts[2], counts[3], counts[4]};
}

}  // namespace korvane::db::queries
