// The item list: one page of items for a scope, narrowed by the search text,
// sorted, with an offset cursor. One count, one page and one tag statement per
// call, each built from fixed fragments with every value bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/item_records.h"
#include "db/search.h"
#include "db/sqlite.h"
#include "records/inputs.h"
#include "core/result.h"

namespace korvane::db::queries {

inline constexpr std::uint32_t MAX_PAGE_LIMIT = 200;
inline constexpr std::int64_t RECENT_WINDOW_SECONDS = 604800;
inline constexpr std::int64_t LARGE_FILE_BYTES = 1073741824;

// A value bound to one placeholder.
using BoundValue = std::variant<std::int64_t, std::string>;

// The statements of one page request, before they run. Both page texts
// select the same rows with the same placeholders; they differ in how SQLite
// reaches them (see walk_sort_index). Exposed so that the benchmarks can run
// exactly the same SQL without this layer.
struct ItemQueryStatements {
  std::string count_sql;        // answers the total and the largest item id
  std::string gather_page_sql;  // every match collected through indexes, then sorted
  std::string walk_page_sql;    // the sort index walked, each row tested
  // The same two in the opposite order, for a page nearer the end of the
  // list than its start: the rows at `total - offset - limit` read backwards.
  std::string gather_mirror_sql;
  std::string walk_mirror_sql;
  std::vector<BoundValue> parameters;  // the count's; the pages add limit and offset

  // One SELECT of ids per condition: the matches are the ids every included
  // term lists, less those any excluded term lists. Present when every
  // condition has such a form.
  struct IdTerm {
    std::string sql;
    std::vector<BoundValue> parameters;
    bool exclude = false;
    bool runs = false;  // the SELECT lists (run, bits) rows, see IdSet::add_run
    // A second list joining this one, which takes the last parameter (the
    // SELECT above takes the others) and whose ids are all among those
    // `also_among` lists as runs: when few of these are missing from the
    // first list, each of them is tested by `also_test` (a condition on
    // `value`) instead of reading the second list whole.
    std::string also_sql;
    std::string also_among;
    std::string also_test;
    // The folded term whose matches the first SELECT lists through the
    // trigram indexes, when the text blocks can list them too: a common
    // term's are scanned for there instead (see db/text_blocks.h).
    std::optional<std::string> scan_term;
    // A condition on `value` that holds for exactly the ids this term lists
    // (its last parameters), for testing a few ids instead of listing all.
    std::string test;
    // For a scope that can hold nearly every item: its condition on the row
    // `i`, and a SELECT of the ids of the items it leaves out (both taking
    // the term's parameters). Where a sample of ids says the scope holds
    // nearly all and every id of the range names an item, the ids left out
    // are listed instead of the scope's own.
    std::string row_test;
    std::string rest_sql;
  };
  std::optional<std::vector<IdTerm>> id_terms;
};

// The list's ORDER BY for the sort, or its exact reverse.
std::string_view order_clause(const records::QuerySort& sort, bool mirrored = false);

// Binds the values to the placeholders from `first` on.
void bind_values(Statement& stmt, const std::vector<BoundValue>& values, int first = 1);

// Whether the page should walk the sort index (cheap when matches are dense
// in it) rather than gather every match and sort it, from the total the
// count answered and the table's size.
bool walk_sort_index(const records::QuerySort& sort, std::uint64_t offset, std::uint32_t limit,
                     std::uint64_t total, std::uint64_t table_rows);

// The page offset named by a cursor (none: 0), or validationFailed with the
// detail `reason`.
Result<std::uint64_t> parse_page_cursor(const std::optional<std::string>& cursor);

// The count of the scope alone, which a search within a scope runs first to
// choose how its terms are tested; none when the choice does not arise.
Result<std::optional<ItemQueryStatements>> build_scope_count(const records::QueryItemsInput& input,
                                                             const ParsedSearch& search);

// Builds the statements for a checked input and its parsed search, given the
// scope's own count when build_scope_count asked for it; fails only on a
// scope id below 1.
Result<ItemQueryStatements> build_item_query(const records::QueryItemsInput& input, const ParsedSearch& search,
                                             std::optional<std::uint64_t> scope_rows = std::nullopt);

Result<QueryItemsResult> list_items_page(Connection& connection, const records::QueryItemsInput& input);

}  // namespace korvane::db::queries
