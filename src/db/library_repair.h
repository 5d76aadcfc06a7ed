// A library whose damage lies only in what is derived from its rows (the
// indexes, the search indexes and text blocks, the free pages) is rebuilt
// from those rows instead of being refused.
//
// NOTES ON THE DESIGN
// 1. The damaged file is only ever read. Writing to it (a REINDEX in place)
//    takes pages from its freelist, which may be the damaged part and point
//    into live pages: the damage would spread into the rows.
// 2. "Rows whole": every row of every program table reads through the
//    table's own b-tree (NOT INDEXED, every column), the table's pages are
//    its own alone, and the check of each table (with its indexes) reports
//    nothing on the table's own pages. Messages about its indexes' pages,
//    their entries, the freelist or pages no tree uses are derived damage.
// 3. The new file is built beside the library from those rows with the
//    program's own definitions (its indexes made after the rows, so that no
//    damaged index is copied), counted against the rows read, its derived
//    structures rebuilt, written without a journal in a cache sized for it,
//    and its pages checked before it replaces the library.
// 4. The damaged file keeps a name of its own ("<name>.damaged-<date and time>",
//    with its journal) before the new one is renamed over the library's
//    name: at every moment one of them is the library, and the damaged one
//    is never removed by the program.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "platform/file_ops.h"
#include "core/result.h"

namespace korvane::db {

// Whether the damage of the file `connection` reads (read-only) lies only in
// derived structures (see the notes, 2). Any failure to tell answers false.
bool damage_is_derived_only(Connection& connection);

// One line of SQLite's check, and whether the page it names (if any) is one
// of the program tables' own: the classification of the notes, 2.
bool check_message_is_derived(std::string_view line, const std::function<bool(std::int64_t)>& is_table_page);

enum class RepairStep {
  Built,  // the new file is complete, checked and closed
};
using RepairFault = std::function<Status(RepairStep)>;

// Rebuilds the library at `path` from its rows into a new file and puts it in
// place (see the notes, 3 and 4, and LibraryInstall); answers the damaged
// file's new name. On failure the library is left as it was found and the
// new file removed.
Result<std::string> repair_library_file(const std::string& path, const RepairFault& fault = {},
                                        platform::FileOps& ops = platform::default_file_ops());

}  // namespace korvane::db
