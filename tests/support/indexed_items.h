// Items made from real files and folders through the batch writer, as a scan
// would write them (real identities, sizes and times).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/item_records.h"
#include "support/library.h"

namespace korvane::testing {

// Indexes the existing file or folder at `path` and answers its item id;
// fails the test when it cannot.
std::int64_t index_path(TempLibrary& library, const std::string& path,
                        std::optional<std::int64_t> watch_root_id = std::nullopt);

// The item as the commands answer it; fails the test when it is not there.
db::queries::ItemDetail item_detail(TempLibrary& library, std::int64_t id);

}  // namespace korvane::testing
