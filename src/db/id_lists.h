// Id batches handed to SQL as one bound parameter: a JSON array text that the
// statement reads with json_each, so one statement serves the whole batch
// instead of one statement per id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "core/result.h"

namespace korvane::db {

// "[1,2,3]" in the range's order.
template <class Range>
std::string id_array_json(const Range& ids) {
  std::string text = "[";
  for (std::int64_t id : ids) {
    if (text.size() > 1) text += ',';
    text += std::to_string(id);
  }
  text += ']';
  return text;
}

enum class IdTable { Items, Tags };

// The smallest id of the array without a row in the table, or none when
// every id has one.
Result<std::optional<std::int64_t>> first_absent_id(Connection& connection, IdTable table,
                                                    std::string_view ids_json);

}  // namespace korvane::db
