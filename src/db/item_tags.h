// Tagging items in batches: every item of a selection gets (or loses) every
// tag of another selection, as one atomic change.
#pragma once

#include <cstdint>
#include <span>

#include "db/sqlite.h"
#include "db/tag_records.h"
#include "core/result.h"

namespace korvane::db::queries {

enum class TagChangeMode { Assign, Remove };

// Checks every id (items first, then tags, each in ascending order) before
// anything is written; the batch is applied whole or not at all. An existing
// link keeps its creation time.
Result<TagAssignmentResult> change_item_tags(Connection& connection,
                                             std::span<const std::int64_t> item_ids,
                                             std::span<const std::int64_t> tag_ids,
                                             TagChangeMode mode);

}  // namespace korvane::db::queries
