#include "db/search_index.h"

#include "db/text_blocks.h"
#include "db/work_progress.h"

namespace korvane::db {

DbResult<DeferredSearchIndex> DeferredSearchIndex::begin(Connection& connection) {
  // Rows above the highest id now can only be added while deferring, so the
  // flush takes them from `items` in one ordered pass instead of noting each.
  std::int64_t highest = 0;
  {
    auto statement = KV_TRY(connection.prepare("SELECT COALESCE(MAX(id), 0) FROM items"));
    KV_CHECK(statement.step_row());
    highest = KV_TRY(statement.int64(0));
  }
  auto turn_on = KV_TRY(connection.prepare("SELECT korvane_defer_search(1, ?1)"));
  turn_on.bind(1, highest);
  KV_CHECK(turn_on.run());
  return DeferredSearchIndex(&connection, highest);
}

DeferredSearchIndex::~DeferredSearchIndex() {
  if (connection_ != nullptr) (void)connection_->exec("SELECT korvane_defer_search(0)");
}

DbStatus DeferredSearchIndex::flush() {
  Connection& connection = *connection_;
  KV_CHECK(connection.exec("SELECT korvane_defer_search(0)"));
  connection_ = nullptr;
  KV_CHECK(connection.exec(R"sql(
INSERT INTO item_search(item_search, rowid, path, extension)
  SELECT 'delete', id, path, extension FROM item_search_pending WHERE indexed = 1;
INSERT INTO item_chars(item_chars, rowid, chars) SELECT 'delete', id, chars FROM item_search_pending WHERE indexed = 1;
INSERT INTO item_search(rowid, path, extension)
  SELECT i.id, korvane_search_text(i.normalized_path), korvane_search_text(i.extension)
  FROM item_search_pending p JOIN items i ON i.id = p.id;
INSERT INTO item_chars(rowid, chars)
  SELECT i.id, korvane_search_chars(i.normalized_path, i.extension)
  FROM item_search_pending p JOIN items i ON i.id = p.id;
DELETE FROM item_search_pending;
)sql"));
  return index_items_above(connection, highest_);
}

DbStatus index_items_above(Connection& connection, std::int64_t highest) {
  // In rowid order: FTS5 writes out what it holds whenever a rowid comes
  // lower than the one before.
  auto added = KV_TRY(connection.prepare(
      "INSERT INTO item_search(rowid, path, extension) "
      "SELECT id, korvane_search_text(normalized_path), korvane_search_text(extension) "
      "FROM items WHERE id > ?1 ORDER BY id"));
  added.bind(1, highest);
  KV_CHECK(added.run());
  // The trigram index is most of it; the characters, then the text blocks.
  report_work(6, 10);
  auto characters = KV_TRY(connection.prepare(
      "INSERT INTO item_chars(rowid, chars) SELECT id, korvane_search_chars(normalized_path, extension) "
      "FROM items WHERE id > ?1 ORDER BY id"));
  characters.bind(1, highest);
  KV_CHECK(characters.run());
  report_work(9, 10);
  return rebuild_text_blocks(connection, highest);
}

}  // namespace korvane::db
