// The records the virtual-folder queries answer with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace korvane::db::folders {

// A top-level folder is at level 1; no folder sits below this level.
inline constexpr std::int64_t MAX_FOLDER_DEPTH = 8;
// The most item ids one folder assignment takes, duplicates included.
inline constexpr std::size_t MAX_FOLDER_BATCH = 10000;

struct VirtualFolder {
  std::int64_t id = 0;
  std::optional<std::int64_t> parent_id;  // none at the top level
  std::string name;
  std::string normalized_name;
  std::string color;
  bool is_pinned = false;
  std::uint64_t item_count = 0;   // items filed directly here, not in subfolders
  std::uint64_t child_count = 0;  // direct children only
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const VirtualFolder&) const = default;
};

struct DeleteVirtualFolderResult {
  std::uint64_t deleted_folders = 0;      // the folder and all its descendants
  std::uint64_t removed_assignments = 0;  // placements in any of them
  bool operator==(const DeleteVirtualFolderResult&) const = default;
};

// Counts of items, not rows: a move between two folders is one changed item.
struct FolderAssignmentResult {
  std::uint64_t requested_items = 0;
  std::uint64_t changed_items = 0;
  std::uint64_t unchanged_items = 0;
  bool operator==(const FolderAssignmentResult&) const = default;
};

}  // namespace korvane::db::folders
