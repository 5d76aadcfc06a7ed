// Tags: reading them with their usage counts, creating, updating and
// deleting them. Every function runs on the library connection with the
// library lock held by the caller's guard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/items.h"
#include "db/sqlite.h"
#include "db/tag_records.h"
#include "records/inputs.h"
#include "core/result.h"

namespace korvane::db::queries {

// A row read by read_tag_row; an icon text that is no icon key, or a
// negative count, is a damaged database.
Result<Tag> tag_from_row(TagRow row);
// Every row of a tag select; the first bad row fails the whole list.
Result<std::vector<Tag>> collect_tags(Statement& statement);

Result<Tag> get_tag(Connection& connection, std::int64_t id);
// Ordered by key bytes, then id.
Result<std::vector<Tag>> list_tags(Connection& connection);
// alreadyExists when another tag (other than `excluded`) has the key.
Status find_tag_by_name(Connection& connection, std::string_view key,
                        std::optional<std::int64_t> excluded);
Result<Tag> create_tag(Connection& connection, const records::CreateTagInput& input);
Result<Tag> update_tag(Connection& connection, const records::UpdateTagInput& input);
// Removes the tag and, by the cascade, its links; counts the links first.
Result<DeleteTagResult> delete_tag(Connection& connection, std::int64_t id);

}  // namespace korvane::db::queries
