// The records that rows of `items` (and the tags joined to them) become, and
// the enumerations stored in their text columns. Plain values: the JSON forms
// are written by the IPC layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/search.h"
#include "records/inputs.h"

namespace korvane::db::queries {

// Each enumeration: the value is its position; `stored_text` is what the
// column holds, `wire_name` the JSON text. Stored texts are matched byte for
// byte: anything else in a column is a damaged row, never guessed at.
enum class ItemKind : std::uint8_t { File, Folder };
enum class ItemStatus : std::uint8_t { Available, Missing, VolumeOffline, PermissionDenied };
enum class IdentityKind : std::uint8_t { Windows, Fallback };

std::string_view stored_text(ItemKind kind);
std::string_view stored_text(ItemStatus status);
std::string_view stored_text(IdentityKind kind);
std::string_view wire_name(ItemKind kind);
std::string_view wire_name(ItemStatus status);
std::string_view wire_name(IdentityKind kind);

std::optional<ItemKind> parse_item_kind(std::string_view stored);
std::optional<ItemStatus> parse_item_status(std::string_view stored);
std::optional<IdentityKind> parse_identity_kind(std::string_view stored);

// A tag as shown on an item.
struct TagSummary {
  std::int64_t id = 0;
  std::string name;
  std::string color;                     // "#RRGGBB" as stored
  std::optional<records::TagIconName> icon;  // none: the tag has no icon

  bool operator==(const TagSummary&) const = default;
};

// One row of the item list. Members in wire order.
struct LibraryItem {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> extension;  // without the dot, normalised
  ItemKind item_kind = ItemKind::File;
  std::string display_path;              // the `path` column
  std::string parent_path;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::int64_t> modified_at;
  std::int64_t added_at = 0;
  std::optional<std::int64_t> last_seen_at;
  ItemStatus status = ItemStatus::Available;
  bool is_favorite = false;
  std::optional<std::int64_t> watch_root_id;
  std::vector<TagSummary> tags;  // by the tag's normalized name, then id

  bool operator==(const LibraryItem&) const = default;
};

// One item with its identity facts: the list row's members, then these two.
struct ItemDetail : LibraryItem {
  IdentityKind identity_kind = IdentityKind::Fallback;
  // Identified by volume serial and file id rather than the fallback key.
  bool has_stable_identity = false;

  bool operator==(const ItemDetail&) const = default;
};

// The thirteen columns of the item row statement, enumerations still as text.
struct ItemRow {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> extension;
  std::string item_kind;
  std::string path;
  std::string parent_path;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::int64_t> modified_at;
  std::int64_t added_at = 0;
  std::optional<std::int64_t> last_seen_at;
  std::string status;
  bool is_favorite = false;
  std::optional<std::int64_t> watch_root_id;
};

// The eight columns of a tag row, which the tag queries turn into a `Tag`.
struct TagRow {
  std::int64_t id = 0;
  std::string name;
  std::string normalized_name;
  std::string color;
  std::optional<std::string> icon;
  std::int64_t usage_count = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// What the file actions need of an item row.
struct ActionItem {
  std::int64_t id = 0;
  std::optional<std::string> stable_key;  // the column admits NULL
  std::string path;                       // every disk access uses this
  std::string normalized_path;
  ItemKind item_kind = ItemKind::File;
  std::optional<std::int64_t> watch_root_id;

  bool operator==(const ActionItem&) const = default;
};

// The columns a relink rewrites: the new location, what is there and the
// identity read from it.
struct RelinkedLocation {
  std::string stable_key;
  std::optional<std::string> volume_id;
  std::optional<std::string> file_id;
  std::string path;
  std::string normalized_path;
  std::string parent_path;
  std::string name;
  std::optional<std::string> extension;
  IdentityKind identity_kind = IdentityKind::Fallback;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::int64_t> modified_at;
  std::int64_t last_seen_at = 0;
  std::optional<std::int64_t> watch_root_id;
};

struct LibraryStats {
  std::uint64_t total_items = 0;
  std::uint64_t untagged_items = 0;
  std::uint64_t favorite_items = 0;
  std::uint64_t missing_items = 0;  // status missing only
  std::uint64_t total_tags = 0;

  bool operator==(const LibraryStats&) const = default;
};

struct RemoveItemsResult {
  std::uint64_t removed_items = 0;
  std::uint64_t removed_associations = 0;  // tag links only

  bool operator==(const RemoveItemsResult&) const = default;
};

// One page of the item list.
struct QueryItemsResult {
  std::vector<LibraryItem> items;
  std::uint64_t total = 0;                 // matches regardless of the page
  std::optional<std::string> next_cursor;  // none on the last page
  ParsedSearch parsed_search;              // of the query text, as parsed

  bool operator==(const QueryItemsResult&) const = default;
};

}  // namespace korvane::db::queries
