/*
 * Links or unlinks every pair formed from two id selections and reports how many pairs changed.
 * Both selections are reduced to distinct ids and handed to SQLite as JSON arrays, so a single
 * statement covers the whole product. Absent ids are looked for inside the transaction and before
 * the write, so a missing item or tag ends the call with nothing changed.
 */
#include "db/item_tags.h"

#include <algorithm>

#include "core/clock.h"
#include "db/id_lists.h"
#include "db/item_sets.h"

namespace korvane::db::queries {

namespace {

AppError batch_too_large_error() { return validation_error("Le lot demandé est trop grand."); }

}  // namespace

Result<TagAssignmentResult> change_item_tags(Connection& connection,
                                             std::span<const std::int64_t> item_ids,
                                             std::span<const std::int64_t> tag_ids,
                                             TagChangeMode mode) {
  const auto items = KV_TRY(collect_unique_ids(item_ids, "itemIds"));
  const auto tags = KV_TRY(collect_unique_ids(tag_ids, "tagIds"));
  std::uint64_t pairs = 0;
  // The product is taken over distinct ids, because repeats would inflate the unchanged count
  // returned at the end. It is checked before the database is touched.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(items.size()),
                             static_cast<std::uint64_t>(tags.size()), &pairs)) {
    return batch_too_large_error();
  }
  const std::string items_json = id_array_json(items);
  const std::string tags_json = id_array_json(tags);

  auto transaction = KV_TRY(Transaction::begin(connection));
  if (auto absent = KV_TRY(first_absent_id(connection, IdTable::Items, items_json))) {
    return not_found_error("item", *absent);
  }
  if (auto absent = KV_TRY(first_absent_id(connection, IdTable::Tags, tags_json))) {
    return not_found_error("tag", *absent);
  }
  const std::int64_t now = KV_TRY(now_unix_seconds());

  // One statement for every pair; the change count is the number of links
  // actually created or removed (an existing or absent pair counts none).
  std::int64_t changed = 0;
  if (mode == TagChangeMode::Assign) {
    auto insert = KV_TRY(connection.prepare(
        "INSERT OR IGNORE INTO item_tags (item_id, tag_id, created_at) "
        "SELECT i.value, t.value, ?3 FROM json_each(?1) i CROSS JOIN json_each(?2) t"));
    insert.bind_all(items_json, tags_json, now);
    KV_CHECK(insert.run());
    changed = connection.changes();
  } else {
    auto remove = KV_TRY(connection.prepare(
        "DELETE FROM item_tags WHERE item_id IN (SELECT value FROM json_each(?1)) "
        "AND tag_id IN (SELECT value FROM json_each(?2))"));
    remove.bind_all(items_json, tags_json);
    KV_CHECK(remove.run());
    changed = connection.changes();
  }
  KV_CHECK(transaction.commit());

  // Three items and two tags make 6 pairs; if two links already existed, Assign changes 4 and the
  // last member is 2. For Remove, that member counts the pairs that had no link.
  const auto changed_count = static_cast<std::uint64_t>(std::max<std::int64_t>(changed, 0));
  return TagAssignmentResult{static_cast<std::uint64_t>(items.size()), changed_count,
                             pairs > changed_count ? pairs - changed_count : 0};
}

}  // namespace korvane::db::queries
