#include "db/search_index.h"

namespace korvane::db {

DbResult<DeferredSearchIndex> DeferredSearchIndex::begin(Connection& connection) {
  KV_CHECK(connection.exec("SELECT korvane_defer_search(1)"));
  return DeferredSearchIndex(&connection);
}

DeferredSearchIndex::~DeferredSearchIndex() {
  if (connection_ != nullptr) (void)connection_->exec("SELECT korvane_defer_search(0)");
}

DbStatus DeferredSearchIndex::flush() {
  Connection& connection = *connection_;
  KV_CHECK(connection.exec("SELECT korvane_defer_search(0)"));
  connection_ = nullptr;
  return connection.exec(R"sql(
INSERT INTO item_search(item_search, rowid, path, extension)
  SELECT 'delete', id, path, extension FROM item_search_pending WHERE indexed = 1;
INSERT INTO item_search(rowid, path, extension)
  SELECT i.id, korvane_case_fold(i.normalized_path), korvane_case_fold(COALESCE(i.extension, ''))
  FROM item_search_pending p JOIN items i ON i.id = p.id;
DELETE FROM item_search_pending;
)sql");
}

}  // namespace korvane::db
