/*
 * Checks a whole batch of ids in one query: SQLite unpacks the JSON array and keeps the smallest
 * id that has no row.
 */
#include "db/id_lists.h"

namespace korvane::db {

Result<std::optional<std::int64_t>> first_absent_id(Connection& connection, IdTable table,
                                                    std::string_view ids_json) {
  // Table names cannot be bound: one fixed text per table.
  const std::string_view sql =
      table == IdTable::Items
          ? "SELECT MIN(j.value) FROM json_each(?1) j "
            "WHERE NOT EXISTS (SELECT 1 FROM items WHERE id = j.value)"
          : "SELECT MIN(j.value) FROM json_each(?1) j "
            "WHERE NOT EXISTS (SELECT 1 FROM tags WHERE id = j.value)";
  auto statement = KV_TRY(connection.prepare(sql));
  statement.bind(1, ids_json);
  // MIN without GROUP BY yields one row even for an empty array or when no id is absent; its NULL
  // then reads as none.
  KV_CHECK(statement.step_row());
  return KV_TRY(statement.optional_int64(0));
}

}  // namespace korvane::db
