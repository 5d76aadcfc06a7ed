/*
 * Fills a library with numbered items inside one transaction and reads single integers back,
 * throwing when a step fails.
 */
#include "support/library_rows.h"

#include <stdexcept>

#include "support/library_fixture.h"

namespace korvane::testing {

void insert_items(TempLibrary& library, std::int64_t count) {
  LibraryFixture fixture(library);
  library.exec("BEGIN");
  for (std::int64_t n = 1; n <= count; ++n) {
    // The new id must equal the counter: if the highest id were already 4, the first insert would
    // give 5 instead of 1 and stop here.
    if (fixture.item({.path = "/lib/" + std::to_string(n)}) != n) {
      throw std::runtime_error("insert_items needs an empty library");
    }
  }
  library.exec("COMMIT");
}

std::int64_t query_int(TempLibrary& library, const std::string& sql) {
  auto statement = library.connection().prepare_uncached(sql);
  if (!statement) throw std::runtime_error(sql + ": " + statement.error().detail);
  auto row = statement->step_row();
  if (!row) throw std::runtime_error(sql + ": " + row.error().detail);
  auto value = statement->int64(0);
  if (!value) throw std::runtime_error(sql + ": not an integer");
  return *value;
}

}  // namespace korvane::testing
