// Damage done to a closed library file the way a disk or a copy does it: a
// run of wrong bytes in pages of one kind, found by SQLite's page listing
// (dbstat) or the file's freelist. For the tests and the damage benchmark,
// which compare what the open makes of it with the rows written before.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace korvane::bench {

enum class DamageKind {
  IndexPage,        // pages of the program's indexes
  SearchIndexPage,  // pages of the search indexes' tables
  TextBlockPage,    // pages of the text blocks
  FreelistTrunk,    // the freelist's trunk page
  TablePage,        // pages of the items table
  RandomPages,      // 1 to 16 pages anywhere
};
const char* damage_kind_name(DamageKind kind);

// The pages SQLite lists for the objects whose name starts with `prefix`, of
// its page type `type` ("leaf", "internal", "overflow") when given.
std::vector<std::int64_t> object_pages(const std::string& path, const std::string& prefix,
                                       const std::string& type = "");
// The freelist's trunk pages, read from the file's header.
std::vector<std::int64_t> freelist_trunks(const std::string& path);

// Overwrites `length` bytes of `page` from `offset` with random bytes.
void garble_page(const std::string& path, std::int64_t page, std::size_t offset, std::size_t length,
                 std::mt19937_64& random);
// Damages a few pages of that kind (see above) and answers them; none when
// the file has no page of that kind.
std::vector<std::int64_t> damage_library(const std::string& path, DamageKind kind, std::mt19937_64& random);

// The pages of the program's own tables (the rows), by SQLite's listing.
std::vector<std::int64_t> row_pages(const std::string& path);

// Every row of the program's tables (the identity row left out: every open
// moves its generation on), as text by table: what a repaired library must
// still hold.
std::map<std::string, std::vector<std::string>> program_rows(const std::string& path);
inline constexpr const char* kProgramTables[] = {"items",    "tags",           "item_tags",           "watch_roots",
                                                 "settings", "virtual_folders", "item_virtual_folders"};

}  // namespace korvane::bench
