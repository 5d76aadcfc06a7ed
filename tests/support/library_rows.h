// Shortcuts for tests that need many plain items by id and read single
// numbers back, on top of LibraryFixture.
#pragma once

#include <cstdint>
#include <string>

#include "support/library.h"

namespace korvane::testing {

// Adds available file items "/lib/1" ... "/lib/<count>" to an empty library,
// in one transaction, so that their ids are 1 to count.
void insert_items(TempLibrary& library, std::int64_t count);
// The one integer a query answers (counts, columns read back).
std::int64_t query_int(TempLibrary& library, const std::string& sql);

}  // namespace korvane::testing
