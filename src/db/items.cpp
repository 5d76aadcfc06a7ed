/*
 * Turns rows of the items and tags tables into records, and translates the enumerations between
 * value, stored text and wire text. An item row passes through two steps: read_item_row copies the
 * columns by position with the enumerations still as text, then library_item_from_row parses those
 * and attaches the tags. Text that matches no table entry ends in the integrity error, not in a
 * default. The readers rely on column positions, so a SELECT and its reader have to change
 * together.
 */
#include "db/items.h"

#include <array>
#include <utility>

namespace korvane::db::queries {

namespace {

// The two spellings of one enumerator, which differ only where the stored form has an underscore,
// as in volume_offline and volumeOffline.
struct KindText {
  std::string_view stored;
  std::string_view wire;
};

// The position in each table is the numeric value of the enumerator: ItemStatus::VolumeOffline is
// 2 and selects the third entry. Reordering a table or its enum alone would silently change what
// stored rows mean.
constexpr std::array<KindText, 2> kItemKinds{{{"file", "file"}, {"folder", "folder"}}};
constexpr std::array<KindText, 4> kItemStatuses{{{"available", "available"},
                                                 {"missing", "missing"},
                                                 {"volume_offline", "volumeOffline"},
                                                 {"permission_denied", "permissionDenied"}}};
constexpr std::array<KindText, 2> kIdentityKinds{{{"windows", "windows"}, {"fallback", "fallback"}}};

// Looks for an exact match and casts its index back to the enumerator: "missing" is found at index
// 1 and gives ItemStatus::Missing, while "Missing" gives nothing.
template <class E, std::size_t N>
std::optional<E> parse_stored(const std::array<KindText, N>& table, std::string_view stored) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i].stored == stored) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Upper bound of the id lists whose statement text is kept prepared: a page
// never holds more, and longer lists (rare, from batch callers) would only
// fill the connection's cache with texts that are not seen again.
constexpr std::size_t kCachedIdListMax = 200;

// Each list length produces a different SQL text, so the length decides: 200 ids still use the
// cached prepare, 201 do not.
DbResult<Statement> prepare_for_list(Connection& connection, const std::string& sql,
                                     std::size_t list_size) {
  return list_size <= kCachedIdListMax ? connection.prepare(sql) : connection.prepare_uncached(sql);
}

}  // namespace

// The value indexes the table without a range check, here and in the functions below, so it must
// be a declared enumerator.
std::string_view stored_text(ItemKind kind) { return kItemKinds[static_cast<std::size_t>(kind)].stored; }
std::string_view stored_text(ItemStatus status) {
  return kItemStatuses[static_cast<std::size_t>(status)].stored;
}
std::string_view stored_text(IdentityKind kind) {
  return kIdentityKinds[static_cast<std::size_t>(kind)].stored;
}
std::string_view wire_name(ItemKind kind) { return kItemKinds[static_cast<std::size_t>(kind)].wire; }
std::string_view wire_name(ItemStatus status) { return kItemStatuses[static_cast<std::size_t>(status)].wire; }
std::string_view wire_name(IdentityKind kind) { return kIdentityKinds[static_cast<std::size_t>(kind)].wire; }

std::optional<ItemKind> parse_item_kind(std::string_view stored) {
  return parse_stored<ItemKind>(kItemKinds, stored);
}
std::optional<ItemStatus> parse_item_status(std::string_view stored) {
  return parse_stored<ItemStatus>(kItemStatuses, stored);
}
std::optional<IdentityKind> parse_identity_kind(std::string_view stored) {
  return parse_stored<IdentityKind>(kIdentityKinds, stored);
}

// Expects the thirteen columns in the order of ItemRow. Only the name, extension and two paths
// follow `texts`; kind and status are read plainly either way, because they are later compared
// byte for byte.
DbResult<ItemRow> read_item_row(const Statement& row, ItemTexts texts) {
  const bool shown = texts == ItemTexts::Shown;
  ItemRow out;
  out.id = KV_TRY(row.int64(0));
  out.name = KV_TRY(shown ? row.shown_text(1) : row.text(1));
  out.extension = KV_TRY(shown ? row.optional_shown_text(2) : row.optional_text(2));
  out.item_kind = KV_TRY(row.text(3));
  out.path = KV_TRY(shown ? row.shown_text(4) : row.text(4));
  out.parent_path = KV_TRY(shown ? row.shown_text(5) : row.text(5));
  out.size_bytes = KV_TRY(row.optional_int64(6));
  out.modified_at = KV_TRY(row.optional_int64(7));
  out.added_at = KV_TRY(row.int64(8));
  out.last_seen_at = KV_TRY(row.optional_int64(9));
  out.status = KV_TRY(row.text(10));
  out.is_favorite = KV_TRY(row.boolean(11));
  out.watch_root_id = KV_TRY(row.optional_int64(12));
  return out;
}

Result<LibraryItem> library_item_from_row(ItemRow&& row, std::vector<TagSummary> tags) {
  // Both enumerations are parsed before anything is moved, so a damaged row is refused with its
  // strings still in place.
  const auto kind = parse_item_kind(row.item_kind);
  if (!kind) return integrity_error();
  const auto status = parse_item_status(row.status);
  if (!status) return integrity_error();
  LibraryItem item;
  item.id = row.id;
  item.name = std::move(row.name);
  item.extension = std::move(row.extension);
  item.item_kind = *kind;
  item.display_path = std::move(row.path);
  item.parent_path = std::move(row.parent_path);
  item.size_bytes = row.size_bytes;
  item.modified_at = row.modified_at;
  item.added_at = row.added_at;
  item.last_seen_at = row.last_seen_at;
  item.status = *status;
  item.is_favorite = row.is_favorite;
  item.watch_root_id = row.watch_root_id;
  item.tags = std::move(tags);
  return item;
}

Result<TagSummary> tag_summary_from_row(std::string name, std::string color,
                                        std::optional<std::string> icon, std::int64_t id) {
  TagSummary tag;
  tag.id = id;
  tag.name = std::move(name);
  tag.color = std::move(color);
  // No icon in the row means a tag without one. A text that names no known icon is an error, so it
  // cannot pass for a tag without an icon.
  if (icon) {
    tag.icon = records::parse<records::TagIconName>(*icon);
    if (!tag.icon) return integrity_error();
  }
  return tag;
}

namespace {

// Columns first..first+3 of the current row: tag id, name, colour, icon.
Result<TagSummary> tag_summary_at(const Statement& row, int first) {
  // `first` lets one reader serve both queries: the tag starts at column 0 in read_item_tags, and
  // at column 1 in item_tags_for_items, where the item id comes first.
  const std::int64_t id = KV_TRY(row.int64(first));
  std::string name = KV_TRY(row.text(first + 1));
  std::string color = KV_TRY(row.text(first + 2));
  std::optional<std::string> icon = KV_TRY(row.optional_text(first + 3));
  return tag_summary_from_row(std::move(name), std::move(color), std::move(icon), id);
}

}  // namespace

// Keeps the order in which the rows arrive, so the sorting by normalized name and id has to be
// done by the query.
Result<std::vector<TagSummary>> read_item_tags(Statement& rows) {
  std::vector<TagSummary> tags;
  while (KV_TRY(rows.step())) tags.push_back(KV_TRY(tag_summary_at(rows, 0)));
  return tags;
}

// An item without tags yields no row and so gets no entry in the map; callers have to read a
// missing entry as no tags.
Result<ItemTagMap> item_tags_for_items(Connection& connection, std::span<const std::int64_t> ids) {
  ItemTagMap tags;
  if (ids.empty()) return tags;
  constexpr std::string_view kHead =
      "SELECT it.item_id, t.id, t.name, t.color, t.icon FROM item_tags it JOIN tags t ON t.id = it.tag_id "
      "WHERE it.item_id IN (";
  constexpr std::string_view kTail = ") ORDER BY it.item_id, t.normalized_name, t.id";
  std::string sql;
  // Two bytes per id cover a question mark and a comma: three ids need "?,?,?", 5 of the 6 bytes
  // reserved.
  sql.reserve(kHead.size() + 2 * ids.size() + kTail.size());
  sql.append(kHead);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) sql.push_back(',');
    sql.push_back('?');
  }
  sql.append(kTail);
  auto stmt = KV_TRY(prepare_for_list(connection, sql, ids.size()));
  // SQLite numbers its placeholders from 1, the span from 0.
  for (std::size_t i = 0; i < ids.size(); ++i) stmt.bind(static_cast<int>(i) + 1, ids[i]);
  tags.reserve(ids.size());
  // Rows come grouped by item: one map lookup per item, not per row.
  std::vector<TagSummary>* current = nullptr;
  std::int64_t current_id = 0;
  while (KV_TRY(stmt.step())) {
    const std::int64_t item_id = KV_TRY(stmt.int64(0));
    // The null test opens an entry for the first row whatever its id. Rows for items 4, 4, 9 lead
    // to two lookups, which works only because the query orders by item id.
    if (current == nullptr || item_id != current_id) {
      // The map gains entries only here, where the pointer is renewed too, so it refers to the
      // entry just looked up.
      current = &tags[item_id];
      current_id = item_id;
    }
    current->push_back(KV_TRY(tag_summary_at(stmt, 1)));
  }
  return tags;
}

// Assembles the detail from four separate reads: the row, its tags, the identity kind and the
// stable identity test. A missing item is reported by the first, before the others run.
Result<ItemDetail> get_item_detail(Connection& connection, std::int64_t id) {
  if (id < 1) return validation_error(kItemIdNotPositive).with_detail_text("field", "itemId");
  ItemRow row;
  {
    // Built once, on the first call, and reused. The condition names `i`, the alias that the
    // shared SELECT must give to the items table.
    static const std::string kSql = std::string(kItemRowSelect) + " WHERE i.id = ?1";
    auto stmt = KV_TRY(connection.prepare(kSql));
    stmt.bind(1, id);
    if (!KV_TRY(stmt.step())) return not_found_error("item", id);
    row = KV_TRY(read_item_row(stmt));
  }
  std::vector<TagSummary> tags;
  {
    auto stmt = KV_TRY(connection.prepare(
        "SELECT t.id, t.name, t.color, t.icon FROM tags t JOIN item_tags it ON it.tag_id = t.id "
        "WHERE it.item_id = ?1 ORDER BY t.normalized_name, t.id"));
    stmt.bind(1, id);
    tags = KV_TRY(read_item_tags(stmt));
  }
  ItemDetail detail;
  // Assigning through the base fills the members shared with the list row and leaves the two
  // identity members to the blocks below.
  static_cast<LibraryItem&>(detail) = KV_TRY(library_item_from_row(std::move(row), std::move(tags)));
  {
    auto stmt = KV_TRY(connection.prepare("SELECT identity_kind FROM items WHERE id = ?1"));
    stmt.bind(1, id);
    KV_CHECK(stmt.step_row());
    const auto kind = parse_identity_kind(KV_TRY(stmt.text(0)));
    if (!kind) return integrity_error();
    detail.identity_kind = *kind;
  }
  {
    // All four conditions have to hold: a row marked windows whose file_id is NULL counts as not
    // stable.
    auto stmt = KV_TRY(connection.prepare(
        "SELECT identity_kind = 'windows' AND stable_key IS NOT NULL AND volume_id IS NOT NULL "
        "AND file_id IS NOT NULL FROM items WHERE id = ?1"));
    stmt.bind(1, id);
    KV_CHECK(stmt.step_row());
    detail.has_stable_identity = KV_TRY(stmt.boolean(0));
  }
  return detail;
}

// Reads the eight columns in the order of TagRow. The icon stays as text here and is not checked
// against the known names.
DbResult<TagRow> read_tag_row(const Statement& row) {
  TagRow out;
  out.id = KV_TRY(row.int64(0));
  out.name = KV_TRY(row.text(1));
  out.normalized_name = KV_TRY(row.text(2));
  out.color = KV_TRY(row.text(3));
  out.icon = KV_TRY(row.optional_text(4));
  out.usage_count = KV_TRY(row.int64(5));
  out.created_at = KV_TRY(row.int64(6));
  out.updated_at = KV_TRY(row.int64(7));
  return out;
}

Result<ActionItem> load_item_for_action(Connection& connection, std::int64_t id) {
  if (id < 1) return validation_error(kActionItemIdNotPositive).with_detail_text("field", "itemId");
  auto stmt = KV_TRY(connection.prepare(
      "SELECT id, stable_key, path, normalized_path, item_kind, watch_root_id FROM items WHERE id = ?1"));
  stmt.bind(1, id);
  if (!KV_TRY(stmt.step())) return not_found_error("item", id);
  ActionItem item;
  item.id = KV_TRY(stmt.int64(0));
  item.stable_key = KV_TRY(stmt.optional_text(1));
  // Read plainly and not in the shown form that read_item_row can choose, because this text is
  // used to reach the file on disk.
  item.path = KV_TRY(stmt.text(2));
  item.normalized_path = KV_TRY(stmt.text(3));
  const auto kind = parse_item_kind(KV_TRY(stmt.text(4)));
  if (!kind) return integrity_error();
  item.item_kind = *kind;
  item.watch_root_id = KV_TRY(stmt.optional_int64(5));
  return item;
}

// The item's own row is left out, so keeping its present path is no collision: for item 7 the
// result is empty if only 7 is at the key, and 9 if item 9 is there.
Result<std::optional<std::int64_t>> find_path_collision(Connection& connection, std::string_view normalized_path,
                                                        std::int64_t id) {
  auto rows = KV_TRY(connection.prepare("SELECT id FROM items WHERE normalized_path = ?1 AND id <> ?2"));
  rows.bind(1, normalized_path).bind(2, id);
  if (!KV_TRY(rows.step())) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{KV_TRY(rows.int64(0))};
}

}  // namespace korvane::db::queries
