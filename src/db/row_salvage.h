// Salvaging what can still be read of a library whose rows are damaged, into
// a new library file. The SQLite of the system has no page-level access
// (sqlite_dbpage), so the rows are reached through their tables alone.
//
// NOTES ON THE DESIGN
// 1. The damaged file is only read, on a read-only connection that never
//    folds its journal in; nothing is made or changed beside it but the
//    shared-memory file a journal needs to be read.
// 2. Each of the program's tables is read in rowid ranges. A range whose
//    read stops on damage is read again from its other end; what neither end
//    reaches is split in two, down to single rowids, which are skipped. The
//    splits of one table are bounded (kProbesPerTable), so that a table whose
//    every seek fails costs seconds, not the whole rowid space.
// 3. The new file is built from the program's own schema steps, never from
//    the damaged file's text, and its own constraints judge every row: a row
//    that breaks a CHECK, a NOT NULL or a UNIQUE is not kept, nor one whose
//    texts or numbers the readers would refuse.
// 4. Links whose target was lost are dropped (tag links, placements), a
//    folder whose parent was lost moves to the top (or goes when its name is
//    taken there), an item whose root was lost keeps no root. The derived
//    structures are rebuilt from the rows kept, the library gets an identity
//    of its own, and the whole file passes integrity_check and
//    foreign_key_check before it is closed.
// 5. A schema row that no longer parses is read past (writable_schema), so
//    the other tables still are; the table it defined is read from a private
//    copy of the file whose row holds the program's own definition of that
//    table at the file's version: the pages are the file's, only the text
//    that names their columns is ours.
// 6. What did not come back is counted per table by the keys of its rows:
//    those read but not kept, and those the table's own indexes in the
//    damaged file still hold (read from the indexes alone, never through the
//    table) that the new file does not: at once within a rowid range no read
//    of the table reached; elsewhere when two indexes hold it, or one where
//    no second index reads to its end (a cell can vanish from a page without
//    any read failing; one damaged index alone should not make up a loss).
//    Links dropped by the rule of 4 are counted apart, never as lost too.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"

namespace korvane::db {

// Splits one table's reading may make before the ranges left are given up.
inline constexpr std::int64_t kProbesPerTable = std::int64_t{1} << 18;

struct SalvagedRows {
  std::uint64_t items = 0;
  std::uint64_t tags = 0;
  std::uint64_t item_tags = 0;   // tag links
  std::uint64_t placements = 0;  // items filed in a virtual folder
  std::uint64_t folders = 0;
  std::uint64_t watch_roots = 0;
  // Links read whole but dropped because their item, tag or folder was lost.
  std::uint64_t dropped_links = 0;
  // Rows of the damaged file that are not in the new library (see the
  // notes, 6): unreadable, refused, or a folder that could not be moved up.
  std::uint64_t lost_items = 0;
  std::uint64_t lost_tags = 0;
  std::uint64_t lost_item_tags = 0;
  std::uint64_t lost_placements = 0;
  std::uint64_t lost_folders = 0;
  std::uint64_t lost_watch_roots = 0;
  // Rowid ranges no read could reach, skipped; adjacent ones count once.
  std::uint64_t unreadable_ranges = 0;
  // The settings row could not be read: the new library has the defaults
  // (and no password).
  bool settings_lost = false;
  bool operator==(const SalvagedRows&) const = default;
};

// Copies what reads of the library at `damaged` into a new library at
// `target` (absent), checks it and closes it in journal mode DELETE. The
// target is left on disk whatever fails; the damaged file is never written.
// `scratch` (absent) names a private copy of it made, and removed, only
// when a table definition of its own no longer parses (see the notes, 5).
Result<SalvagedRows> salvage_library_rows(const std::string& damaged, const std::string& target,
                                           const std::string& scratch);

}  // namespace korvane::db
