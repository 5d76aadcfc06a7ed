// Pages of a closed library file, found through SQLite's dbstat and damaged
// in place, for the tests and benchmarks of damaged libraries.
#pragma once

#include <cstdint>
#include <string>

namespace korvane::testing {

struct PageOfTable {
  std::int64_t page = 0;
  std::int64_t cells = 0;  // the rows of a table leaf
};

// The `nth` page (0-based, in file order) of `object` whose dbstat page type
// is `type` ("leaf", "internal", "overflow"); throws when there is none.
PageOfTable page_of(const std::string& path, const std::string& object, const char* type, int nth = 1);

// Overwrites the page past a leaf's 8-byte header with a byte that makes
// neither valid cells nor valid cell offsets: none of its rows can be read.
void garble_page(const std::string& path, std::int64_t page);

// Overwrites the whole page with zeros, header and all, as a disk that lost
// a block of the file gives it back.
void zero_page(const std::string& path, std::int64_t page);

// Lowers the cell count in a leaf's header by `fewer`: its last cells are no
// longer seen, and no read of the page fails.
void drop_last_cells(const std::string& path, std::int64_t page, int fewer);

// Rewrites the rowid of cell `cell` (0-based) of a table leaf, in the bytes
// it takes now, as a disk error could: the row reads whole, under another
// rowid, out of order among its neighbours.
void set_cell_rowid(const std::string& path, std::int64_t page, int cell, std::int64_t rowid);

}  // namespace korvane::testing
