// Reading item rows and their tags into records. Nothing here writes; every
// function runs on the library connection under the caller's guard.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/item_records.h"
#include "db/sqlite.h"
#include "core/result.h"

namespace korvane::db::queries {

// Every item read starts from this text; callers append their clauses.
inline constexpr std::string_view kItemRowSelect =
    "SELECT i.id, i.name, i.extension, i.item_kind, i.path, i.parent_path, i.size_bytes, "
    "i.modified_at, i.added_at, i.last_seen_at, i.status, i.is_favorite, i.watch_root_id "
    "FROM items i";

inline constexpr std::string_view kItemIdNotPositive = korvane::messages::kIdNotPositive;
// The file actions word their refusal differently.
inline constexpr std::string_view kActionItemIdNotPositive =
    "L’identifiant d’élément doit être strictement positif.";

// The thirteen columns of `kItemRowSelect`, by position, strictly typed. For
// a list, names and paths are read as shown (invalid UTF-8 as U+FFFD), so
// that one damaged row is listed with the others; a row read to act on its
// file is read exactly or not at all.
enum class ItemTexts { Exact, Shown };
DbResult<ItemRow> read_item_row(const Statement& row, ItemTexts texts = ItemTexts::Exact);

// Converts the enumeration texts (kind first) and takes the tags over as
// given; a text outside its set is the integrity error.
Result<LibraryItem> library_item_from_row(ItemRow&& row, std::vector<TagSummary> tags);

// The icon, when present, must be exactly one of the icon keys.
Result<TagSummary> tag_summary_from_row(std::string name, std::string color,
                                        std::optional<std::string> icon, std::int64_t id);

// Steps a statement whose rows are (tag id, name, colour, icon), keeping the
// row order; the first failure ends the read.
Result<std::vector<TagSummary>> read_item_tags(Statement& rows);

// Item id -> its tags, by normalized name then id. Items without tags have
// no entry. One statement for all the ids.
using ItemTagMap = std::unordered_map<std::int64_t, std::vector<TagSummary>>;
Result<ItemTagMap> item_tags_for_items(Connection& connection, std::span<const std::int64_t> ids);

// One item with its tags and identity facts; validationFailed for an id
// below 1, notFound when no row has it.
Result<ItemDetail> get_item_detail(Connection& connection, std::int64_t id);

// The eight columns of a tag row (id, name, normalized name, colour, icon,
// usage count, created, updated).
DbResult<TagRow> read_tag_row(const Statement& row);

// The row the file actions work from (copying the path among them); nothing
// is read from disk.
Result<ActionItem> load_item_for_action(Connection& connection, std::int64_t id);

// Another item than `id` stored at the normalised path.
Result<std::optional<std::int64_t>> find_path_collision(Connection& connection, std::string_view normalized_path,
                                                        std::int64_t id);

}  // namespace korvane::db::queries
