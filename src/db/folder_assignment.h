// Filing items into a virtual folder. An item sits in at most one folder:
// filing it moves it out of the one that held it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "db/folder_records.h"
#include "db/sqlite.h"
#include "core/result.h"

namespace korvane::db::folders {

// Files 1 to MAX_FOLDER_BATCH items into `folder_id`, or takes them out of
// every folder when it is none. Every id is checked (the folder first, then
// the items in ascending order) before anything is written; the batch is
// applied whole or not at all. An item already in the asked folder keeps its
// assignment time.
Result<FolderAssignmentResult> assign_items_to_folder(Connection& connection,
                                                      std::span<const std::int64_t> item_ids,
                                                      std::optional<std::int64_t> folder_id);

}  // namespace korvane::db::folders
