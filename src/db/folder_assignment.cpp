/*
 * Moves a batch of items into one virtual folder, or out of whichever holds them, inside a single
 * transaction. Checks that need no database come first; the folder and the items are then looked
 * up under the transaction that also writes, so lookup and write see the same data. The result is
 * worked out from the change count of that one write.
 */
#include "db/folder_assignment.h"

#include <algorithm>
#include <string>

#include "core/clock.h"
#include "db/folders.h"
#include "db/id_lists.h"
#include "db/item_sets.h"

namespace korvane::db::folders {

namespace {

AppError positive_id_error(std::string_view field) {
  return validation_error(messages::kIdNotPositive).with_detail_text("field", field);
}

AppError batch_bounds_error() {
  return validation_error("Le lot doit contenir entre 1 et " + std::to_string(MAX_FOLDER_BATCH) +
                          " éléments.")
      .with_detail_text("field", "itemIds");
}

}  // namespace

Result<FolderAssignmentResult> assign_items_to_folder(Connection& connection,
                                                      std::span<const std::int64_t> item_ids,
                                                      std::optional<std::int64_t> folder_id) {
  if (item_ids.empty() || item_ids.size() > MAX_FOLDER_BATCH) return batch_bounds_error();
  const auto items = KV_TRY(queries::collect_unique_ids(item_ids, "itemIds"));
  if (folder_id && *folder_id < 1) return positive_id_error("folderId");
  // One JSON array binds as a single parameter, whatever the batch size.
  const std::string items_json = id_array_json(items);

  auto transaction = KV_TRY(Transaction::begin(connection));
  if (folder_id) KV_CHECK(virtual_folder_exists(connection, *folder_id));
  if (auto absent = KV_TRY(first_absent_id(connection, IdTable::Items, items_json))) {
    return not_found_error("item", *absent);
  }
  const std::int64_t now = KV_TRY(now_unix_seconds());

  // One statement for the batch. Its change count is the number of items
  // whose placement was written or removed: the upsert's WHERE leaves an
  // item already in the asked folder untouched, and uncounted.
  if (folder_id) {
    // WHERE true is needed: without it SQLite's parser reads the ON of ON CONFLICT as a join
    // condition of the SELECT.
    auto place = KV_TRY(connection.prepare(
        "INSERT INTO item_virtual_folders (item_id, folder_id, assigned_at) "
        "SELECT value, ?2, ?3 FROM json_each(?1) WHERE true "
        "ON CONFLICT(item_id) DO UPDATE SET folder_id = excluded.folder_id, "
        "assigned_at = excluded.assigned_at WHERE folder_id <> excluded.folder_id"));
    place.bind_all(items_json, *folder_id, now);
    KV_CHECK(place.run());
  } else {
    auto unfile = KV_TRY(connection.prepare(
        "DELETE FROM item_virtual_folders WHERE item_id IN (SELECT value FROM json_each(?1))"));
    unfile.bind(1, items_json);
    KV_CHECK(unfile.run());
  }
  // Read before another write on this connection replaces the count.
  const auto changed = static_cast<std::uint64_t>(std::max<std::int64_t>(connection.changes(), 0));
  KV_CHECK(transaction.commit());

  const auto requested = static_cast<std::uint64_t>(items.size());
  // Four items of which one already sat in the folder give 4 requested, 3 changed and 1 unchanged.
  // When unfiling, an item that was in no folder counts as unchanged.
  return FolderAssignmentResult{requested, changed, requested > changed ? requested - changed : 0};
}

}  // namespace korvane::db::folders
