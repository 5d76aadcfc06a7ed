// The records the tag queries answer with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/inputs.h"

namespace korvane::db::queries {

// A tag with the number of its links to items, whatever the items' status.
struct Tag {
  std::int64_t id = 0;
  std::string name;             // the cleaned display name
  std::string normalized_name;  // the key names are unique and sorted under
  std::string color;            // "#RRGGBB" as the user wrote it
  std::optional<records::TagIconName> icon;
  std::uint64_t item_count = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const Tag&) const = default;
};

struct DeleteTagResult {
  std::int64_t deleted_tag_id = 0;
  std::uint64_t removed_associations = 0;  // links removed with the tag
  bool operator==(const DeleteTagResult&) const = default;
};

// Counts of one assign or remove batch: distinct items asked for, links
// created or removed, and the item-tag pairs left as they were.
struct TagAssignmentResult {
  std::uint64_t requested_items = 0;
  std::uint64_t changed_associations = 0;
  std::uint64_t unchanged_associations = 0;
  bool operator==(const TagAssignmentResult&) const = default;
};

}  // namespace korvane::db::queries
