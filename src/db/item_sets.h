// Operations on a set of items chosen by the user, an item's availability
// status, and the library counters. The multi-statement writes run in one
// BEGIN IMMEDIATE transaction each: a batch is applied whole or not at all.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/item_records.h"
#include "db/sqlite.h"
#include "records/inputs.h"
#include "core/result.h"

namespace korvane::db::queries {

// The ids as an ascending set without duplicates. The first id below 1, in
// the order given, is refused with validationFailed and `field` = `field`.
// No bound on the count: an empty list gives an empty set.
Result<std::set<std::int64_t>> collect_unique_ids(std::span<const std::int64_t> ids,
                                                  std::string_view field);

// notFound with `entity` ("item", "tag") and `id` when the row is gone. Only
// the tables "items" and "tags" are known: any other name is refused as the
// integrity error without a query.
Status ensure_exists(Connection& connection, std::string_view table, std::string_view entity,
                     std::int64_t id);

Status set_items_favorite(Connection& connection, const records::SetFavoriteInput& input);

// Deletes the rows only (their tag links and folder assignment go by
// cascade); files on disk, tags and other items stay.
Result<RemoveItemsResult> remove_items_from_library(Connection& connection,
                                                    const records::RemoveItemsInput& input);

// One statement, no transaction of its own; an id without a row is no error.
Status set_item_status(Connection& connection, std::int64_t id, ItemStatus status);

// Points the row at its new location, available: one statement, so a
// failure leaves it as it was. Tags, favourite flag, folder and the time it
// was added stay.
Status write_relinked_item(Connection& connection, std::int64_t id, const RelinkedLocation& location);

// The id of the item at this normalised key, if any.
Result<std::optional<std::int64_t>> find_item_id_by_path(Connection& connection, std::string_view key);

// Whether a row lies at this normalised key or carries this identity.
Result<bool> item_at_path_or_key(Connection& connection, std::string_view key, std::string_view stable_key);
// The same, or a row lies below the key.
Result<bool> item_at_or_below_path_or_key(Connection& connection, std::string_view key, std::string_view stable_key);

// Sets the status of the items at these keys, one statement for the whole
// list, and of everything below the folders among them. Every item found at
// a key joins `affected`, also one that had the status; below a folder only
// the rows that change do. No transaction of its own.
Status set_status_at_keys(Connection& connection, ItemStatus status, std::span<const std::string> keys,
                          std::set<std::int64_t>& affected);

// The display paths of the items strictly below the folder's key that are
// not available.
Result<std::vector<std::string>> unavailable_paths_below(Connection& connection, std::string_view folder_key);

Result<LibraryStats> get_library_stats(Connection& connection);

}  // namespace korvane::db::queries
