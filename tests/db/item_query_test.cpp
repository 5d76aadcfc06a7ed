/*
 * Tests the item list query on small libraries, both by listing pages through list_items_page and
 * by running the statements that build_item_query returns. Early tests compare names, ids, cursors
 * and errors with values written out by hand. Later ones generate libraries and compare each
 * answer with ReferenceQuery, which turns the same input into plain SQL. A request goes through
 * query(), then either to list_items_page or to run_forms, which runs the count, both page forms
 * and their mirrored twins. Placeholder order is shared by all of these: the conditions' values
 * come first, then limit and offset.
 */
#include "db/item_query.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <map>
#include <string_view>

#include "db/library_database.h"
#include "db/text_blocks.h"
#include "library_generator.h"
#include "core/names.h"
#include "core/paths.h"
#include "support/library.h"
#include "support/library_fixture.h"
#include "support/library_rows.h"

namespace korvane::db::queries {
namespace {

using records::LibraryScope;
using records::QueryItemsInput;
using records::QuerySort;
using records::SmartScope;
using records::SortDirection;
using records::SortField;
using testing::LibraryFixture;
using testing::TempLibrary;
using Names = std::vector<std::string>;

// Takes the scope first because nearly each test varies it, while the struct wants the text first.
// The default limit of 200 is also the largest one accepted, so a library of up to 200 items comes
// back in one page.
QueryItemsInput query(LibraryScope scope, std::string text = "", QuerySort sort = {},
                      std::optional<std::string> cursor = std::nullopt, std::uint32_t limit = 200) {
  return QueryItemsInput{std::move(text), std::move(scope), sort, std::move(cursor), limit};
}

// Works on its own copy and orders by bytes, so capitals come before small letters: "Facture.pdf"
// sorts before "docs". This is not the list's own order, so both sides of a comparison must go
// through it, unless the expected names are already in byte order.
Names sorted(Names names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps the page's order and any repeated name, so an item returned twice shows up as a
// difference.
Names names_of(const QueryItemsResult& page) {
  Names names;
  for (const auto& item : page.items) names.push_back(item.name);
  return names;
}

// Only for inputs whose matches all fit in one page read from the start, since it expects the
// total to equal the number of items returned. A failed page is recorded as a test failure and
// then gives an empty list, so the caller's comparison can still run.
Names run_names(TempLibrary& library, const QueryItemsInput& input) {
  auto page = list_items_page(library.connection(), input);
  EXPECT_TRUE(page) << input.query << ": " << (page ? "" : page.error().message);
  if (!page) return {};
  EXPECT_EQ(page->total, page->items.size());
  return sorted(names_of(*page));
}

// A small library with one of each thing the scopes and filters tell apart.
class ItemQueryTest : public ::testing::Test {
 protected:
  // Times are set relative to the current clock because the recent scopes compare with it. Their
  // window is 604800 seconds, seven days, so an item one day old falls inside it and one eight
  // days old falls outside.
  void SetUp() override {
    const std::int64_t now = std::time(nullptr);
    const std::int64_t day = 86400;
    const auto docs_root = fx.root("/lib/docs");
    const auto photos_root = fx.root("/lib/photos");
    // The folder's path is that of its watch root. This is what puts "docs" and "photos" at the
    // top level, while the items below them share the root id but not its path.
    docs = fx.item({.path = "/lib/docs", .kind = "folder", .watch_root_id = docs_root, .parent_path = "/lib"});
    fx.item({.path = "/lib/photos", .kind = "folder", .watch_root_id = photos_root, .parent_path = "/lib"});
    // The path and the watch root are written over whatever the caller passed; the other fields of
    // the spec stay as given.
    auto in_docs = [&](std::string name, testing::ItemSpec values = {}) {
      values.path = "/lib/docs/" + name;
      values.watch_root_id = docs_root;
      return fx.item(values);
    };
    auto in_photos = [&](std::string name, testing::ItemSpec values = {}) {
      values.path = "/lib/photos/" + name;
      values.watch_root_id = photos_root;
      return fx.item(values);
    };
    // This modification time lies in 2020, so the file stays out of the recently modified view.
    rapport = in_docs("Rapport 2023.pdf", {.size_bytes = 2000, .modified_at = 1'600'000'000});
    in_docs("rapport-final.PDF", {.size_bytes = 3000});
    // This name and the next form a pair: a search for "50%" whose percent sign acted as a
    // wildcard would also find "5000 items.txt". The two names after them do the same for the
    // underscore, which would let "a_b" find "axb.md".
    in_docs("50% off.txt");
    in_docs("5000 items.txt");
    in_docs("a_b.md");
    in_docs("axb.md");
    sub = in_docs("sub", {.kind = "folder"});
    // Created directly rather than through in_docs because it lies one level deeper. It is a child
    // of "sub", not of "docs", so the directory scope must list it under the former only.
    notes = fx.item({.path = "/lib/docs/sub/notes.txt", .watch_root_id = docs_root, .modified_at = now - day});
    in_docs("old.txt", {.status = "missing"});
    in_docs("secret.txt", {.status = "permission_denied"});
    // Stores its extension in capitals. The PDF view lowers the stored extension and finds this
    // item, while the "type:pdf" filter compares the stored text as it is and does not.
    in_docs("scan.PDF", {.extension = "PDF"});
    // A folder with a PDF-like name and a size far above 1 GiB. Both the PDF view and the large
    // files view must leave it out, since they take files only.
    in_docs("x.pdf", {.kind = "folder", .size_bytes = 5'000'000'000});
    const auto ete = in_photos("été.jpg", {.favorite = true});
    in_photos("Beach.JPG", {.added_at = now - day});
    in_photos("usb.jpg", {.added_at = now - 8 * day, .status = "volume_offline"});
    // Exactly 2^30 bytes, the smallest size the large files view accepts; the next item is one
    // byte short of it and must be left out.
    in_photos("big.mkv", {.size_bytes = 1073741824});
    in_photos("almost.mkv", {.size_bytes = 1073741823, .modified_at = now - 8 * day});
    // Belongs to no watch root, which makes it a top-level item wherever its path lies.
    facture = fx.item({.path = "/home/me/Facture.pdf", .favorite = true});
    fx.item({.path = "/home/me/readme"});

    travail = fx.tag("Travail");
    const auto urgent = fx.tag("Urgent", "flag");
    const auto vacances = fx.tag("Vacances");
    fx.link(rapport, travail);
    fx.link(rapport, urgent);
    fx.link(notes, travail);
    fx.link(ete, vacances);
    projets = fx.virtual_folder("Projets");
    // A child of "Projets". The item assigned to it must not appear when the parent folder is
    // listed, because that scope shows direct members only.
    year = fx.virtual_folder("2024", projets);
    fx.assign(rapport, projets);
    fx.assign(facture, projets);
    fx.assign(notes, year);
  }

  // Does for the fixture's library what run_names does for any other. The library holds 21 items,
  // so a default page takes them all and the total must equal the page's size.
  Names run(const QueryItemsInput& input) {
    auto page = list_items_page(library.connection(), input);
    EXPECT_TRUE(page) << page.error().message;
    if (!page) return {};
    EXPECT_EQ(page->total, page->items.size());
    return sorted(names_of(*page));
  }

  // Must stay declared before the fixture helper below, which is built from it: members are
  // constructed in the order of declaration and destroyed in reverse.
  TempLibrary library;
  LibraryFixture fx{library};
  // Zero until SetUp has run. The case tables are built inside the test bodies, after that, so
  // they hold real ids.
  std::int64_t docs = 0, sub = 0, rapport = 0, notes = 0, facture = 0;
  std::int64_t travail = 0, projets = 0, year = 0;
};

TEST_F(ItemQueryTest, EachScopeSelectsItsItems) {
  struct Case {
    const char* label;
    LibraryScope scope;
    std::string text;
    Names expected;
  };
  // With no text, the top level is the two root folders plus the two items without a root. The
  // wide space U+3000 counts as blank, so it keeps that condition, while a real search drops it
  // and reaches "notes.txt" two levels down. An unknown tag, or a directory id that names a file,
  // gives an empty list and no error.
  const std::vector<Case> cases = {
      {"top level", {LibraryScope::All{}}, "", {"docs", "photos", "Facture.pdf", "readme"}},
      {"blank text is no search", {LibraryScope::All{}}, " \t\u3000", {"docs", "photos", "Facture.pdf", "readme"}},
      {"a search looks below the top", {LibraryScope::All{}}, "notes", {"notes.txt"}},
      {"untagged",
       {LibraryScope::Untagged{}},
       "",
       {"docs", "photos", "50% off.txt", "5000 items.txt", "Beach.JPG", "Facture.pdf", "a_b.md",
        "almost.mkv", "axb.md", "big.mkv", "old.txt", "rapport-final.PDF", "readme", "scan.PDF", "secret.txt",
        "sub", "usb.jpg", "x.pdf"}},
      {"favorites", {LibraryScope::Favorites{}}, "", {"Facture.pdf", "été.jpg"}},
      {"missing only", {LibraryScope::Missing{}}, "", {"old.txt"}},
      {"tag", {LibraryScope::Tag{travail}}, "", {"Rapport 2023.pdf", "notes.txt"}},
      {"tag keeps its condition under a search", {LibraryScope::Tag{travail}}, "rapport", {"Rapport 2023.pdf"}},
      {"unknown tag", {LibraryScope::Tag{999}}, "", {}},
      {"virtual folder, direct members only", {LibraryScope::Folder{projets}}, "", {"Facture.pdf", "Rapport 2023.pdf"}},
      {"child virtual folder", {LibraryScope::Folder{year}}, "", {"notes.txt"}},
      {"directory children",
       {LibraryScope::Directory{docs}},
       "",
       {"50% off.txt", "5000 items.txt", "Rapport 2023.pdf", "a_b.md", "axb.md", "old.txt", "rapport-final.PDF",
        "scan.PDF", "secret.txt", "sub", "x.pdf"}},
      {"nested directory", {LibraryScope::Directory{sub}}, "", {"notes.txt"}},
      {"directory of a file", {LibraryScope::Directory{facture}}, "", {}},
      {"recently added", {LibraryScope::Smart{SmartScope::Recent}}, "", {"Beach.JPG"}},
      {"pdf files in any ASCII case",
       {LibraryScope::Smart{SmartScope::Pdf}},
       "",
       {"Facture.pdf", "Rapport 2023.pdf", "rapport-final.PDF", "scan.PDF"}},
      {"files of 1 GiB or more", {LibraryScope::Smart{SmartScope::Large}}, "", {"big.mkv"}},
      {"recently modified", {LibraryScope::Smart{SmartScope::ModifiedRecent}}, "", {"notes.txt"}},
  };
  // Sorting both sides makes this a test of membership alone; the order of the list is checked in
  // the sort test.
  for (const auto& c : cases) EXPECT_EQ(run(query(c.scope, c.text)), sorted(c.expected)) << c.label;
}

TEST_F(ItemQueryTest, SearchFiltersNarrowTheWholeLibrary) {
  struct Case {
    std::string text;
    Names expected;
  };
  // All 21 items of the fixture by name. An item added to SetUp must be added here too, or the
  // negated filters and the bare "type:" case no longer match.
  const Names all = {"docs", "photos", "Rapport 2023.pdf", "rapport-final.PDF", "50% off.txt", "5000 items.txt",
                     "a_b.md", "axb.md", "sub", "notes.txt", "old.txt", "secret.txt", "scan.PDF", "x.pdf",
                     "été.jpg", "Beach.JPG", "usb.jpg", "big.mkv", "almost.mkv", "Facture.pdf", "readme"};
  // Removes by name, which works because no two items of the fixture share one.
  auto all_but = [&](Names gone) {
    Names kept;
    for (const auto& name : all)
      if (std::find(gone.begin(), gone.end(), name) == gone.end()) kept.push_back(name);
    return kept;
  };
  // Leading dots of a type are dropped, so "type:.PDF" and "type:pdf" agree, and "type:.." leaves
  // an empty extension, which finds the folders and "readme". A plain word matches part of a tag
  // name, as "trav" does in "Travail", but "tag:" needs the whole name. Several filters must all
  // hold: "rapport tag:Travail" keeps one of the two reports.
  const std::vector<Case> cases = {
      {"rapport", {"Rapport 2023.pdf", "rapport-final.PDF"}},
      // LIKE wildcards in a term are literal characters.
      {"50%", {"50% off.txt"}},
      {"a_b", {"a_b.md"}},
      // Stored status texts are no search words: every available item holds
      // "lab", every offline one "line".
      {"lab", {}},
      {"line", {}},
      {"miss", {}},
      {"offline", {}},
      // A tag name matches by its normalised form; an extension by its text.
      {"trav", {"Rapport 2023.pdf", "notes.txt"}},
      {"mkv", {"big.mkv", "almost.mkv"}},
      {"tag:TRAVAIL", {"Rapport 2023.pdf", "notes.txt"}},
      {"-tag:Travail", all_but({"Rapport 2023.pdf", "notes.txt"})},
      {"type:.PDF", {"Rapport 2023.pdf", "rapport-final.PDF", "Facture.pdf"}},
      {"type:pdf", {"Rapport 2023.pdf", "rapport-final.PDF", "Facture.pdf"}},
      {"type:folder", {"docs", "photos", "sub", "x.pdf"}},
      {"type:..", {"docs", "photos", "sub", "x.pdf", "readme"}},
      {"path:/LIB/docs/sub/", {"sub", "notes.txt"}},
      {"missing:true", {"old.txt"}},
      {"missing:false", all_but({"old.txt"})},
      {"rapport tag:Travail", {"Rapport 2023.pdf"}},
      {"rapport -tag:Travail", {"rapport-final.PDF"}},
      // Only a diagnostic: no filter, and no top-level condition either.
      {"type:", all},
  };
  for (const auto& c : cases) EXPECT_EQ(run(query({LibraryScope::All{}}, c.text)), sorted(c.expected)) << c.text;
}

// The count and both page forms must agree row for row, whichever of them a
// library's sizes make the query choose.
TEST_F(ItemQueryTest, CountAndBothPageFormsSelectTheSameRows) {
  // Eleven scopes, eleven texts and four sort fields make 484 combinations, each asking three
  // statements for the same rows.
  const std::vector<LibraryScope> scopes = {
      {LibraryScope::All{}},          {LibraryScope::Untagged{}},          {LibraryScope::Favorites{}},
      {LibraryScope::Missing{}},      {LibraryScope::Tag{travail}},        {LibraryScope::Folder{projets}},
      {LibraryScope::Directory{docs}}, {LibraryScope::Smart{SmartScope::Recent}},
      {LibraryScope::Smart{SmartScope::Pdf}},   {LibraryScope::Smart{SmartScope::Large}},
      {LibraryScope::Smart{SmartScope::ModifiedRecent}},
  };
  // Covers each kind of filter, alone and combined. Many combinations match nothing, which is also
  // worth comparing: an empty page must come with a count of zero.
  const std::vector<std::string> texts = {"",       "rapport", "tag:Travail", "-tag:Travail", "type:pdf",
                                          "type:.", "trav",    "missing:true", "missing:false", "path:docs",
                                          "a tag:urgent -tag:vacances type:pdf"};
  // Runs one page statement and returns its ids in order. The limit of 200 exceeds the library's
  // size, so the whole result is compared and not just a first page.
  auto ids = [&](const std::string& sql, const std::vector<BoundValue>& parameters) {
    std::vector<std::int64_t> out;
    auto stmt = library.connection().prepare_uncached(sql);
    EXPECT_TRUE(stmt) << sql;
    if (!stmt) return out;
    int index = 0;
    // The index is raised before each bind because SQLite numbers parameters from 1. The visit
    // picks the bind overload for the type each value holds.
    for (const auto& value : parameters) std::visit([&](const auto& v) { stmt->bind(++index, v); }, value);
    // After the loop, index is the number of condition values, so the limit and the offset take
    // the two places behind them.
    stmt->bind(index + 1, std::int64_t{200}).bind(index + 2, std::int64_t{0});
    while (*stmt->step()) out.push_back(*stmt->int64(0));
    return out;
  };
  for (const auto& scope : scopes) {
    for (const auto& text : texts) {
      for (SortField field : {SortField::Name, SortField::AddedAt, SortField::ModifiedAt, SortField::Size}) {
        const auto input = query(scope, text, {field, SortDirection::Desc});
        const auto search = parse_search(text);
        auto built = build_item_query(input, search);
        ASSERT_TRUE(built);
        const std::string label = "scope " + std::to_string(scope.value.index()) + " text '" + text + "'";
        auto count = library.connection().prepare_uncached(built->count_sql);
        ASSERT_TRUE(count) << label;
        int index = 0;
        // The count takes the same condition values as the pages, but neither a limit nor an
        // offset.
        for (const auto& value : built->parameters) std::visit([&](const auto& v) { count->bind(++index, v); }, value);
        ASSERT_TRUE(count->step_row());
        const auto walked = ids(built->walk_page_sql, built->parameters);
        // Compared in order, not as sets: both forms must also break ties alike.
        EXPECT_EQ(ids(built->gather_page_sql, built->parameters), walked) << label;
        EXPECT_EQ(*count->int64(0), static_cast<std::int64_t>(walked.size())) << label;
      }
    }
  }
}

// The ids follow the order of insertion, so the expected lists can name them directly. The five
// items hold a tie in each of the name, added time and size columns, and unknown values in the
// modification time and size columns.
TEST(ItemQuerySort, OrdersTiesByIdAndPutsUnknownValuesLast) {
  TempLibrary library;
  LibraryFixture fx(library);
  // ids 1..5
  fx.item({.path = "/b", .size_bytes = 30, .modified_at = 300, .added_at = 20});
  // Differs from item 1 in case only, so the two tie by name, and its unknown modification time
  // must come last in both directions.
  fx.item({.path = "/B", .size_bytes = 10, .modified_at = std::nullopt, .added_at = 10});
  // Given neither a size nor a modification time, so it is expected last by size and among the
  // last by modification time.
  fx.item({.path = "/a", .kind = "folder", .added_at = 20});
  fx.item({.path = "/c", .size_bytes = 20, .modified_at = 100, .added_at = 30});
  fx.item({.path = "/É", .size_bytes = 10, .modified_at = 200, .added_at = 5});
  struct Case {
    QuerySort sort;
    std::vector<std::int64_t> expected;
  };
  // The id follows the direction of the sort. By size ascending, items 2 and 5 both hold 10 and
  // come as 2, 5; descending they come as 5, 2. Unknown values do not turn round with the
  // direction: by modification time descending the order is 300, 200, 100, then the two unknown
  // ones as 3, 2.
  const Case cases[] = {
      // NOCASE folds ASCII only: É sorts after every ASCII letter.
      {{SortField::Name, SortDirection::Asc}, {3, 1, 2, 4, 5}},
      {{SortField::Name, SortDirection::Desc}, {5, 4, 2, 1, 3}},
      {{SortField::AddedAt, SortDirection::Asc}, {5, 2, 1, 3, 4}},
      {{SortField::AddedAt, SortDirection::Desc}, {4, 3, 1, 2, 5}},
      {{SortField::ModifiedAt, SortDirection::Asc}, {4, 5, 1, 2, 3}},
      {{SortField::ModifiedAt, SortDirection::Desc}, {1, 5, 4, 3, 2}},
      {{SortField::Size, SortDirection::Asc}, {2, 5, 4, 1, 3}},
      {{SortField::Size, SortDirection::Desc}, {1, 4, 5, 2, 3}},
  };
  for (const auto& c : cases) {
    auto page = list_items_page(library.connection(), query({LibraryScope::All{}}, "", c.sort));
    ASSERT_TRUE(page);
    std::vector<std::int64_t> ids;
    for (const auto& item : page->items) ids.push_back(item.id);
    EXPECT_EQ(ids, c.expected) << static_cast<int>(c.sort.field) << "/" << static_cast<int>(c.sort.direction);
  }
}

// A cursor is a decimal offset into the list, and the next one is the offset plus the items
// returned, as long as more remain.
TEST(ItemQueryCursor, PagesThroughTheListAndStopsAtItsEnd) {
  TempLibrary library;
  testing::insert_items(library, 250);
  struct Case {
    std::optional<std::string> cursor;
    std::size_t items;
    std::optional<std::string> next;
  };
  // From 200, the 50 items left end the list at 250, so no cursor follows. A leading plus sign or
  // zeros are accepted, and the next cursor is written without them: "+20" leads to "120". Offsets
  // at or past the end give an empty page, up to the largest signed 64-bit number, where adding
  // the limit would no longer fit a signed integer.
  const Case cases[] = {
      {std::nullopt, 100, "100"},
      {"100", 100, "200"},
      {"200", 50, std::nullopt},
      {"+20", 100, "120"},
      {"0000150", 100, std::nullopt},  // 150 + 100 reaches the total
      {"249", 1, std::nullopt},
      {"250", 0, std::nullopt},
      {"300", 0, std::nullopt},
      {"9223372036854775807", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto page = list_items_page(library.connection(), query({LibraryScope::All{}}, "", {}, c.cursor, 100));
    ASSERT_TRUE(page) << c.cursor.value_or("none") << ": " << page.error().message;
    // The total counts all matches, whatever the offset, even for a page past the end.
    EXPECT_EQ(page->total, 250u);
    EXPECT_EQ(page->items.size(), c.items) << c.cursor.value_or("none");
    EXPECT_EQ(page->next_cursor, c.next) << c.cursor.value_or("none");
  }
  // Consecutive pages neither skip nor repeat.
  auto first = list_items_page(library.connection(), query({LibraryScope::All{}}, "", {}, std::nullopt, 100));
  auto second = list_items_page(library.connection(), query({LibraryScope::All{}}, "", {}, first->next_cursor, 100));
  ASSERT_TRUE(first && second);
  // A strict comparison at the seam between the pages: an item repeated there would make the two
  // names equal.
  EXPECT_LT(first->items.back().name, second->items.front().name);
}

// Runs on an empty library, so a refusal can come from the cursor alone and not from the rows it
// would reach.
TEST(ItemQueryCursor, RefusesCursorsThatAreNoOffset) {
  TempLibrary library;
  struct Case {
    std::string cursor;
    std::string message;
    std::optional<std::string> reason;
  };
  // Messages are compared letter for letter, so a change of wording must be made here as well.
  const std::string invalid = "Le curseur de pagination est invalide.";
  // The reason depends on what goes wrong first when reading from the left. The 20 nines pass the
  // unsigned 64-bit limit before the "x" is reached, so the number is called too large and not
  // invalid. 2^63 and 2^64 - 1 do parse as unsigned numbers but exceed a signed offset: they get
  // another message and no reason at all.
  const Case cases[] = {
      {"", invalid, "cannot parse integer from empty string"},
      {"-1", invalid, "invalid digit found in string"},
      {" 5", invalid, "invalid digit found in string"},
      {"5 ", invalid, "invalid digit found in string"},
      {"+", invalid, "invalid digit found in string"},
      {"-", invalid, "invalid digit found in string"},
      {"++1", invalid, "invalid digit found in string"},
      {"1e3", invalid, "invalid digit found in string"},
      {"18446744073709551616", invalid, "number too large to fit in target type"},
      {"99999999999999999999x", invalid, "number too large to fit in target type"},
      // Parsed, but beyond what an SQL offset can hold.
      {"9223372036854775808", std::string(messages::kOutOfRange), std::nullopt},
      {"18446744073709551615", std::string(messages::kOutOfRange), std::nullopt},
  };
  for (const auto& c : cases) {
    auto page = list_items_page(library.connection(), query({LibraryScope::All{}}, "", {}, c.cursor, 100));
    ASSERT_FALSE(page) << c.cursor;
    EXPECT_EQ(page.error().code, ErrorCode::ValidationFailed) << c.cursor;
    EXPECT_TRUE(page.error().recoverable);
    EXPECT_EQ(page.error().message, c.message) << c.cursor;
    EXPECT_EQ(*page.error().detail("field"), DetailValue{std::string("cursor")}) << c.cursor;
    // An expected reason must be there with its exact text; with none expected, the detail must be
    // absent and not merely empty.
    if (c.reason) {
      EXPECT_EQ(*page.error().detail("reason"), DetailValue{*c.reason}) << c.cursor;
    } else {
      EXPECT_EQ(page.error().detail("reason"), nullptr) << c.cursor;
    }
  }
}

// An input with two faults reports the first one checked, so some cases carry two on purpose.
TEST(ItemQueryInput, ChecksLimitThenCursorThenScopeIds) {
  TempLibrary library;
  struct Case {
    QueryItemsInput input;
    std::optional<std::string> field;  // none: accepted
  };
  // A limit of 201 with a bad cursor reports the limit, and a bad cursor with tag id 0 reports the
  // cursor, which fixes the order of the checks. The limit's ends, 1 and 200, are both accepted.
  // Zero and negative ids are refused as invalid, unlike an unknown positive id, which gives an
  // empty list.
  const Case cases[] = {
      {query({LibraryScope::All{}}, "", {}, std::nullopt, 0), "limit"},
      {query({LibraryScope::All{}}, "", {}, std::nullopt, 201), "limit"},
      {query({LibraryScope::All{}}, "", {}, "bad", 201), "limit"},
      {query({LibraryScope::All{}}, "", {}, std::nullopt, 1), std::nullopt},
      {query({LibraryScope::All{}}, "", {}, std::nullopt, 200), std::nullopt},
      {query({LibraryScope::Tag{0}}, "", {}, "bad", 100), "cursor"},
      {query({LibraryScope::Tag{0}}), "scope.tagId"},
      {query({LibraryScope::Folder{-1}}), "scope.folderId"},
      {query({LibraryScope::Directory{-3}}), "scope.folderId"},
  };
  for (const auto& c : cases) {
    auto page = list_items_page(library.connection(), c.input);
    // A case without a field must succeed, and there is then no error to look at.
    if (!c.field) {
      EXPECT_TRUE(page) << c.input.limit;
      continue;
    }
    ASSERT_FALSE(page) << *c.field;
    EXPECT_EQ(page.error().code, ErrorCode::ValidationFailed);
    EXPECT_EQ(*page.error().detail("field"), DetailValue{*c.field});
    // Compares the text the optional holds. A cursor case takes neither branch here, as its
    // message is checked by the cursor test.
    if (c.field == "limit") {
      EXPECT_EQ(page.error().message, "La limite doit être comprise entre 1 et 200.");
    } else if (c.field->starts_with("scope")) {
      EXPECT_EQ(page.error().message, "L’identifiant doit être strictement positif.");
    }
  }
}

TEST_F(ItemQueryTest, ReturnsTheParsedSearchAndEachItemsTags) {
  // The quote is never closed. That costs one diagnostic, yet the tag filter still applies and
  // asks for a tag named "trav" as a whole, so the page is empty although "rapport" alone would
  // match.
  auto page = list_items_page(library.connection(), query({LibraryScope::All{}}, "rapport tag:'trav"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->parsed_search, parse_search("rapport tag:'trav"));
  EXPECT_EQ(page->parsed_search.diagnostics.size(), 1u);
  EXPECT_EQ(page->total, 0u);  // no tag is named "trav" exactly

  auto tagged = list_items_page(library.connection(), query({LibraryScope::Tag{travail}}));
  ASSERT_TRUE(tagged);
  ASSERT_EQ(tagged->items.size(), 2u);
  // The list orders names without regard to ASCII case, so "notes.txt" comes before "Rapport
  // 2023.pdf"; a comparison of bytes would put the capital first.
  const auto& first = tagged->items[0];
  EXPECT_EQ(first.name, "notes.txt");
  ASSERT_EQ(first.tags.size(), 1u);
  const auto& second = tagged->items[1];
  // The page was chosen by one tag, but each item carries all of its tags, including "Urgent",
  // which the scope did not ask for.
  ASSERT_EQ(second.tags.size(), 2u);
  EXPECT_EQ(second.tags[0].name, "Travail");
  EXPECT_EQ(second.tags[1].name, "Urgent");
  EXPECT_EQ(second.tags[1].icon, records::TagIconName::Flag);
}

TEST_F(ItemQueryTest, ADamagedRowOnThePageFailsTheWholePage) {
  library.exec("PRAGMA ignore_check_constraints = 1");
  library.exec("UPDATE items SET status = 'gone' WHERE name = 'readme'");
  auto page = list_items_page(library.connection(), query({LibraryScope::All{}}));
  ASSERT_FALSE(page);
  // The whole page is refused rather than returned with the row left out, which would make it
  // disagree with its total.
  EXPECT_EQ(page.error(), integrity_error());
  // A page without that row is unaffected.
  EXPECT_TRUE(list_items_page(library.connection(), query({LibraryScope::Favorites{}})));
}

// A page whose read transaction cannot begin fails instead of counting and
// reading from two commits; inside the caller's transaction it begins none.
TEST_F(ItemQueryTest, APageWhoseSnapshotCannotBeginFails) {
  // SQLite calls the authorizer while it compiles a statement and refuses to compile it on
  // SQLITE_DENY. The lambda captures nothing, so it converts to the plain function pointer that
  // SQLite takes.
  const auto deny_begin = [](void*, int action, const char* verb, const char*, const char*, const char*) {
    // The action is tested first because the text argument may be null for other actions, and a
    // string_view cannot be built from null. Only BEGIN is denied, so reads and COMMIT still
    // compile.
    return action == SQLITE_TRANSACTION && std::string_view(verb) == "BEGIN" ? SQLITE_DENY : SQLITE_OK;
  };
  sqlite3* raw = library.connection().raw();
  sqlite3_set_authorizer(raw, deny_begin, nullptr);
  EXPECT_FALSE(list_items_page(library.connection(), query({LibraryScope::All{}})));
  // Lifted before the test's own BEGIN, which the callback would deny too.
  sqlite3_set_authorizer(raw, nullptr, nullptr);
  library.exec("BEGIN");
  // Put back with the transaction already open. A page that tried to begin another would now fail,
  // so success shows that it uses the caller's.
  sqlite3_set_authorizer(raw, deny_begin, nullptr);
  EXPECT_TRUE(list_items_page(library.connection(), query({LibraryScope::All{}})));
  sqlite3_set_authorizer(raw, nullptr, nullptr);
  library.exec("COMMIT");
  // With the callback gone and the transaction closed, the same request works again: the refused
  // BEGIN left the connection usable.
  EXPECT_TRUE(list_items_page(library.connection(), query({LibraryScope::All{}})));
}

// Every statement form the query builds for a page, run on its own.
struct FormIds {
  // Filled by run_forms. A field keeps its zero or stays empty when its statement was not run,
  // which for the mirrored lists is also the case of an offset at or past the end.
  std::int64_t count = 0;
  std::vector<std::int64_t> gather, walk;
  // The same page read backwards from the end of the list, turned round.
  std::vector<std::int64_t> gather_mirror, walk_mirror;
};

// Runs any statement whose first column is an integer and whose last two placeholders are a limit
// and an offset. Count statements fit too once " LIMIT ? OFFSET ?" is added to them and 1 and 0
// are passed.
std::vector<std::int64_t> run_ids(Connection& connection, const std::string& sql,
                                  const std::vector<BoundValue>& parameters, std::int64_t limit, std::int64_t offset) {
  std::vector<std::int64_t> out;
  auto stmt = connection.prepare_uncached(sql);
  EXPECT_TRUE(stmt) << sql;
  if (!stmt) return out;
  int index = 0;
  for (const auto& value : parameters) std::visit([&](const auto& v) { stmt->bind(++index, v); }, value);
  stmt->bind(index + 1, limit).bind(index + 2, offset);
  while (true) {
    // The step gives an error, true for a row or false at the end. An error is recorded as a
    // failure and ends the loop, since stepping on would not get past it; the ids read so far are
    // returned.
    auto row = stmt->step();
    EXPECT_TRUE(row) << sql;
    if (!row || !*row) break;
    out.push_back(*stmt->int64(0));
  }
  return out;
}

// Builds the statements once and runs them all with the same values. The offset is passed on its
// own and the input's cursor is not looked at, so callers may set the cursor before or after.
FormIds run_forms(Connection& connection, const QueryItemsInput& input, std::int64_t offset = 0) {
  FormIds out;
  auto built = build_item_query(input, parse_search(input.query));
  EXPECT_TRUE(built);
  if (!built) return out;
  auto count = connection.prepare_uncached(built->count_sql);
  EXPECT_TRUE(count) << built->count_sql;
  if (!count) return out;
  int index = 0;
  for (const auto& value : built->parameters) std::visit([&](const auto& v) { count->bind(++index, v); }, value);
  EXPECT_TRUE(count->step_row());
  out.count = *count->int64(0);
  out.gather = run_ids(connection, built->gather_page_sql, built->parameters, input.limit, offset);
  out.walk = run_ids(connection, built->walk_page_sql, built->parameters, input.limit, offset);
  // The page covers the matches from offset up to end. With 120 matches, an offset of 100 and a
  // limit of 50, end is 120: read backwards, that page is the first 20 rows, limit 20 and offset
  // 0. At offset 0, end is 50 and the backward offset is 70.
  const std::int64_t end = std::min<std::int64_t>(out.count, offset + input.limit);
  if (offset < end) {
    auto mirrored = [&](const std::string& sql) {
      // The mirrored statement yields the page last row first, so the ids are turned round before
      // they are compared with the forward forms.
      auto ids = run_ids(connection, sql, built->parameters, end - offset, out.count - end);
      std::reverse(ids.begin(), ids.end());
      return ids;
    };
    out.gather_mirror = mirrored(built->gather_mirror_sql);
    out.walk_mirror = mirrored(built->walk_mirror_sql);
  }
  return out;
}

// The plain statements that define the item list, with the text filter
// comparing case-folded texts and the directory scope comparing paths
// through the path rules: what the built statements must answer.
class ReferenceQuery {
 public:
  // Adds one condition for the scope, then one for each filter, joined by AND. The placeholders
  // carry no numbers, so each value must be pushed in the order in which its question mark appears
  // in the text; add() keeps the two together.
  explicit ReferenceQuery(const QueryItemsInput& input) {
    const ParsedSearch search = parse_search(input.query);
    using S = LibraryScope;
    const auto& scope = input.scope.value;
    // The top-level condition applies only while the text is blank. Any other text, even one that
    // yields no filter such as "type:", searches the whole library.
    if (std::holds_alternative<S::All>(scope)) {
      if (is_blank_search_text(input.query))
        add("(i.watch_root_id IS NULL OR EXISTS (SELECT 1 FROM watch_roots scope_wr WHERE scope_wr.id = "
            "i.watch_root_id AND scope_wr.normalized_path = i.normalized_path))");
    } else if (std::holds_alternative<S::Untagged>(scope)) {
      add("NOT EXISTS (SELECT 1 FROM item_tags scope_it WHERE scope_it.item_id = i.id)");
    } else if (std::holds_alternative<S::Favorites>(scope)) {
      add("i.is_favorite = 1");
    } else if (std::holds_alternative<S::Missing>(scope)) {
      add("i.status = 'missing'");
    } else if (const auto* tag = std::get_if<S::Tag>(&scope)) {
      add("EXISTS (SELECT 1 FROM item_tags scope_it WHERE scope_it.item_id = i.id AND scope_it.tag_id = ?)",
          {tag->tag_id});
    } else if (const auto* folder = std::get_if<S::Folder>(&scope)) {
      add("EXISTS (SELECT 1 FROM item_virtual_folders scope_ivf WHERE scope_ivf.item_id = i.id AND "
          "scope_ivf.folder_id = ?)",
          {folder->folder_id});
    } else if (const auto* directory = std::get_if<S::Directory>(&scope)) {
      // An id that names no item, or one that is not a folder, makes the inner select NULL.
      // Comparing with NULL matches no row, so the scope is then empty.
      add("korvane_compare_key(i.parent_path) = (SELECT korvane_compare_key(directory.path) FROM items directory "
          "WHERE directory.id = ? AND directory.item_kind = 'folder')",
          {directory->folder_id});
    } else if (const auto* smart = std::get_if<S::Smart>(&scope)) {
      switch (smart->smart_id) {
        // 604800 is seven days in seconds. The clock is read by the statement as it runs, so the
        // same text run later uses a later window.
        case SmartScope::Recent: add("i.added_at >= CAST(strftime('%s', 'now') AS INTEGER) - 604800"); break;
        case SmartScope::Pdf: add("i.item_kind = 'file' AND LOWER(COALESCE(i.extension, '')) = 'pdf'"); break;
        case SmartScope::Large: add("i.item_kind = 'file' AND COALESCE(i.size_bytes, 0) >= 1073741824"); break;
        case SmartScope::ModifiedRecent:
          add("i.modified_at >= CAST(strftime('%s', 'now') AS INTEGER) - 604800");
          break;
      }
    }
    // Left open on purpose: each use appends its own operator, placeholder and closing
    // parenthesis. EXISTS rather than a join, so that an item with several matching tags still
    // counts once.
    const std::string tag_exists =
        "EXISTS (SELECT 1 FROM item_tags search_it JOIN tags search_t ON search_t.id = search_it.tag_id WHERE "
        "search_it.item_id = i.id AND search_t.normalized_name ";
    // Escapes the text before putting the wildcards round it, so that only these two act as
    // wildcards. The patterns need the ESCAPE clause written next to each LIKE.
    auto contains = [](std::string_view text) { return "%" + escape_like(text) + "%"; };
    for (const auto& filter : search.filters) {
      switch (filter.kind) {
        case SearchFilterKind::Text: {
          // One term is bound three times: the same folded pattern for the path and the extension,
          // then the normalised form for tag names. A match in any of the three is enough.
          const std::string a = contains(case_fold(native_path_rules().compare_key(filter.value)));
          add("(korvane_case_fold(i.normalized_path) LIKE ? ESCAPE '\\' OR korvane_case_fold(COALESCE(i.extension, "
              "'')) LIKE ? ESCAPE '\\' OR " + tag_exists + "LIKE ? ESCAPE '\\'))",
              {a, a, contains(normalize_name(filter.value))});
          break;
        }
        case SearchFilterKind::Tag:
          // Compares the whole normalised name, unlike the text filter above. A negated filter
          // puts NOT before EXISTS and so also keeps items without any tag.
          add((filter.negated ? "NOT " : "") + tag_exists + "= ?)", {normalize_name(filter.value)});
          break;
        case SearchFilterKind::Type: {
          std::string t = normalize_name(filter.value);
          // Drops leading dots. For a value of dots alone the search finds no other character and
          // returns npos, which the minimum turns into the length: ".." becomes empty, and the
          // filter then asks for items without an extension.
          t.erase(0, std::min(t.find_first_not_of('.'), t.size()));
          // "file" and "folder" name a kind of item and everything else an extension. Both
          // conditions have one placeholder, so the value is bound the same way in either case.
          add(t == "file" || t == "folder" ? "i.item_kind = ?" : "COALESCE(i.extension, '') = ?", {t});
          break;
        }
        case SearchFilterKind::Path:
          add("i.normalized_path LIKE ? ESCAPE '\\'", {contains(native_path_rules().compare_key(filter.value))});
          break;
        case SearchFilterKind::Missing:
          // Anything other than "true" counts as false here.
          add(filter.value == "true" ? "i.status = 'missing'" : "i.status <> 'missing'");
          break;
      }
    }
    // The direction applies to the value and to the id that breaks ties, which makes the order
    // total, so that every page has one right answer.
    const bool asc = input.sort.direction == SortDirection::Asc;
    const std::string dir = asc ? " ASC" : " DESC";
    std::string order;
    switch (input.sort.field) {
      case SortField::Name: order = "i.name COLLATE NOCASE" + dir + ", i.id" + dir; break;
      case SortField::AddedAt: order = "i.added_at" + dir + ", i.id" + dir; break;
      // The NULL test comes first and without a direction: it is 0 for known values and 1 for
      // unknown ones, so the latter stay last even when the rest is descending.
      case SortField::ModifiedAt: order = "i.modified_at IS NULL, i.modified_at" + dir + ", i.id" + dir; break;
      case SortField::Size: order = "i.size_bytes IS NULL, i.size_bytes" + dir + ", i.id" + dir; break;
    }
    // Neither statement ends in a limit; callers append " LIMIT ? OFFSET ?" so that run_ids can
    // bind both behind the condition values.
    count_sql = "SELECT COUNT(*) FROM items i" + where;
    page_sql = "SELECT i.id FROM items i" + where + " ORDER BY " + order;
  }

  std::string count_sql, page_sql;
  std::vector<BoundValue> parameters;

 private:
  void add(const std::string& condition, std::vector<BoundValue> values = {}) {
    where += where.empty() ? " WHERE " : " AND ";
    where += condition;
    // Appended right after the condition's text, which keeps the order of the values equal to the
    // order of the question marks.
    for (auto& value : values) parameters.push_back(std::move(value));
  }
  std::string where;
};

// list_items_page against the plain statements: the total and the page's ids.
void expect_reference_page(Connection& connection, QueryItemsInput input, std::int64_t offset,
                           const std::string& label) {
  // The input came by value, so setting its cursor below does not reach the caller, which often
  // passes one input with several offsets.
  const ReferenceQuery reference(input);
  const auto total = run_ids(connection, reference.count_sql + " LIMIT ? OFFSET ?", reference.parameters, 1, 0);
  ASSERT_EQ(total.size(), 1u) << label;
  const auto expected =
      run_ids(connection, reference.page_sql + " LIMIT ? OFFSET ?", reference.parameters, input.limit, offset);
  // At offset 0 no cursor is sent, as for the first page of a list.
  if (offset > 0) input.cursor = std::to_string(offset);
  auto page = list_items_page(connection, input);
  ASSERT_TRUE(page) << label;
  EXPECT_EQ(page->total, static_cast<std::uint64_t>(total[0])) << label;
  std::vector<std::int64_t> ids;
  for (const auto& item : page->items) ids.push_back(item.id);
  EXPECT_EQ(ids, expected) << label << " at " << offset;
  // With 120 matches, a page at 100 returns 20 ids, and 120 is not below 120, so no cursor may
  // follow. An offset past the end returns no ids and none may follow either.
  const bool more = offset + static_cast<std::int64_t>(ids.size()) < total[0];
  EXPECT_EQ(page->next_cursor.has_value(), more) << label << " at " << offset;
}

// On the libraries the query benchmark generates (small sizes), every scope,
// sort and search, first and deep page, in every statement form, answers what
// the plain statements answer.
TEST(ItemQueryReference, BuiltStatementsAnswerWhatThePlainOnesDo) {
  struct Shape {
    std::int64_t items;
    int tags;
  };
  // Two sizes with different numbers of tags, so that tags are shared out differently and the
  // query may choose different forms.
  for (const Shape shape_size : {Shape{1500, 200}, Shape{4000, 40}}) {
    TempLibrary library;
    bench::LibraryShape shape;
    shape.items = shape_size.items;
    shape.tags = shape_size.tags;
    ASSERT_TRUE(bench::generate_library(library.connection(), shape));
    // The first library's text blocks are built, the second's all left
    // pending by its writes: both ways of reading them are compared.
    if (shape.items == 1500) {
      ASSERT_TRUE(rebuild_text_blocks(library.connection(), shape.items));
    }
    // Ids of a much used tag, a virtual folder and a directory, looked up because the generator
    // chooses them.
    auto marks = bench::find_landmarks(library.connection());
    ASSERT_TRUE(marks);
    const std::vector<LibraryScope> scopes = {
        {LibraryScope::All{}},
        {LibraryScope::Untagged{}},
        {LibraryScope::Favorites{}},
        {LibraryScope::Missing{}},
        {LibraryScope::Tag{marks->popular_tag_id}},
        {LibraryScope::Folder{marks->virtual_folder_id}},
        {LibraryScope::Directory{marks->directory_id}},
        {LibraryScope::Smart{SmartScope::Recent}},
        {LibraryScope::Smart{SmartScope::Pdf}},
        {LibraryScope::Smart{SmartScope::Large}},
        {LibraryScope::Smart{SmartScope::ModifiedRecent}},
    };
    // The texts include terms of one and two letters, too short to fill a trigram, as well as
    // accents in either case. Quotes keep a tag name with a space in one filter.
    const std::vector<std::string> texts = {
        "",      "rapport",   "RAPPORT lot",         "ÉTÉ",  "ra", "é", "ecole tag:'rapport 8'",
        "-tag:'rapport 8' pdf", "rapport -tag:'rapport 8'", "type:pdf mémoire", "path:root-1/ missing:false", "zzz",
        "lot tag:'rapport 8'", "tag:'rapport 8' ÉTÉ tag:'facture 1'"};
    Connection& connection = library.connection();
    for (const auto& scope : scopes) {
      for (const auto& text : texts) {
        // Every order on the whole library, two on the other scopes.
        std::vector<QuerySort> sorts = {{SortField::Name, SortDirection::Asc}, {SortField::Size, SortDirection::Desc}};
        if (scope.value.index() == 0)
          sorts = {{SortField::Name, SortDirection::Asc},       {SortField::Name, SortDirection::Desc},
                   {SortField::AddedAt, SortDirection::Asc},    {SortField::AddedAt, SortDirection::Desc},
                   {SortField::ModifiedAt, SortDirection::Asc}, {SortField::ModifiedAt, SortDirection::Desc},
                   {SortField::Size, SortDirection::Asc},       {SortField::Size, SortDirection::Desc}};
        for (const auto& sort : sorts) {
          {
            const SortField field = sort.field;
            const SortDirection direction = sort.direction;
            QueryItemsInput input = query(scope, text, sort, std::nullopt, 50);
            const std::string label = std::to_string(shape.items) + " scope " + std::to_string(scope.value.index()) +
                                      " '" + text + "' sort " + std::to_string(static_cast<int>(field)) + "/" +
                                      std::to_string(static_cast<int>(direction));
            const ReferenceQuery reference(input);
            // Counted with the plain statement first, because the deep offset is worked out from
            // it.
            const auto reference_total =
                run_ids(connection, reference.count_sql + " LIMIT ? OFFSET ?", reference.parameters, 1, 0);
            ASSERT_EQ(reference_total.size(), 1u) << label;
            const std::int64_t total = reference_total[0];
            // Dividing first keeps this in whole numbers: 1500 matches give 1350 and 47 give 36.
            // Below 10 matches the second offset is 0 too, and the first page is simply read
            // again.
            for (std::int64_t offset : {std::int64_t{0}, total / 10 * 9}) {
              const auto expected =
                  run_ids(connection, reference.page_sql + " LIMIT ? OFFSET ?", reference.parameters, input.limit, offset);
              const auto forms = run_forms(connection, input, offset);
              // The forms are checked one by one because list_items_page may use just one of them
              // for a given library; a fault in another would go unseen through the page alone.
              EXPECT_EQ(forms.count, total) << label;
              EXPECT_EQ(forms.gather, expected) << label << " gather at " << offset;
              EXPECT_EQ(forms.walk, expected) << label << " walk at " << offset;
              EXPECT_EQ(forms.gather_mirror, expected) << label << " gather backwards at " << offset;
              EXPECT_EQ(forms.walk_mirror, expected) << label << " walk backwards at " << offset;
              if (offset > 0) input.cursor = std::to_string(offset);
              auto page = list_items_page(connection, input);
              ASSERT_TRUE(page) << label;
              EXPECT_EQ(page->total, static_cast<std::uint64_t>(total)) << label;
              std::vector<std::int64_t> ids;
              for (const auto& item : page->items) ids.push_back(item.id);
              EXPECT_EQ(ids, expected) << label << " at " << offset;
            }
          }
        }
      }
    }
    // The kept counts hold after writes of every kind, through the triggers.
    library.exec("DELETE FROM items WHERE id % 7 = 0");
    library.exec("DELETE FROM item_tags WHERE tag_id % 5 = 0");
    // Links moved to another item, as a file saved over another one has its links moved.
    library.exec("UPDATE OR IGNORE item_tags SET item_id = item_id + 1 WHERE item_id % 17 = 0 AND (item_id + 1) % 7 <> 0 "
                 "AND item_id + 1 <= (SELECT MAX(id) FROM items)");
    // Adds accented letters, one of them a capital, to stored paths, so the search for "été" below
    // depends on texts changed by an update.
    library.exec("UPDATE items SET normalized_path = normalized_path || '-Été' WHERE id % 11 = 0");
    // Tag 1 is not among those whose links were deleted above, as 1 is no multiple of 5. The NOT
    // EXISTS leaves out items that already have this link.
    library.exec("INSERT INTO item_tags (item_id, tag_id, created_at) SELECT id, 1, 0 FROM items WHERE id % 13 = 0 "
                 "AND NOT EXISTS (SELECT 1 FROM item_tags WHERE item_id = items.id AND tag_id = 1)");
    // The untagged scope feels each of these writes: deleted links add items to it, and moved or
    // new links take items out.
    for (const auto& text : {"", "été", "rapport", "ra"}) {
      auto input = query({LibraryScope::Untagged{}}, text, {}, std::nullopt, 50);
      const ReferenceQuery reference(input);
      const auto expected = run_ids(connection, reference.count_sql + " LIMIT ? OFFSET ?", reference.parameters, 1, 0);
      EXPECT_EQ(run_forms(connection, input).count, expected.at(0)) << text;
      for (std::int64_t offset : {std::int64_t{0}, expected.at(0) / 10 * 9}) {
        // Here the first page is asked for with the cursor "0", which must give the same page as
        // no cursor.
        input.cursor = std::to_string(offset);
        auto page = list_items_page(connection, input);
        ASSERT_TRUE(page) << text;
        EXPECT_EQ(page->total, static_cast<std::uint64_t>(expected.at(0))) << text;
        std::vector<std::int64_t> ids;
        for (const auto& item : page->items) ids.push_back(item.id);
        EXPECT_EQ(ids, run_ids(connection, reference.page_sql + " LIMIT ? OFFSET ?", reference.parameters, 50, offset))
            << text << " at " << offset;
      }
    }
    // Most items added in one second, as by a first scan: the added-time
    // orders rest on the ids, both ways.
    library.exec("UPDATE items SET added_at = CAST(strftime('%s', 'now') AS INTEGER) - 60 WHERE id % 4 <> 0");
    // Scopes of different kinds, each now with long runs of items added in the same second.
    const std::vector<LibraryScope> tied_scopes = {
        {LibraryScope::Untagged{}},
        {LibraryScope::Directory{marks->directory_id}},
        {LibraryScope::Smart{SmartScope::Recent}},
        {LibraryScope::Tag{marks->popular_tag_id}},
    };
    for (const auto& scope : tied_scopes) {
      for (const auto direction : {SortDirection::Asc, SortDirection::Desc}) {
        auto input = query(scope, "", {SortField::AddedAt, direction}, std::nullopt, 50);
        const ReferenceQuery reference(input);
        const auto total =
            run_ids(connection, reference.count_sql + " LIMIT ? OFFSET ?", reference.parameters, 1, 0).at(0);
        const std::string label = "ties, scope " + std::to_string(scope.value.index()) + " direction " +
                                  std::to_string(static_cast<int>(direction));
        // The middle offset is likely to fall inside the run of equal times, where only the id
        // decides which items are on the page.
        for (std::int64_t offset : {std::int64_t{0}, total / 2, total / 10 * 9}) {
          const auto expected =
              run_ids(connection, reference.page_sql + " LIMIT ? OFFSET ?", reference.parameters, 50, offset);
          const auto forms = run_forms(connection, input, offset);
          // Only the walking forms are compared on their own here, since they take their order
          // from the index; the page below uses whichever form is chosen.
          EXPECT_EQ(forms.walk, expected) << label << " walk at " << offset;
          EXPECT_EQ(forms.walk_mirror, expected) << label << " walk backwards at " << offset;
          input.cursor = std::to_string(offset);
          auto page = list_items_page(connection, input);
          ASSERT_TRUE(page) << label;
          std::vector<std::int64_t> ids;
          for (const auto& item : page->items) ids.push_back(item.id);
          EXPECT_EQ(ids, expected) << label << " at " << offset;
        }
      }
    }
    // Matches that all sort after every other item by name: a walk of the
    // name order finds none of them early.
    library.exec("UPDATE items SET name = 'zz' || name, normalized_path = normalized_path || '-grappe' WHERE id % 3 = 0");
    // The search is written in both cases, alone and narrowed by a tag that is wanted, by one that
    // is not, and by a second word.
    for (const char* text : {"grappe", "GRAPPE tag:'rapport 8'", "grappe -tag:'rapport 8'", "grappe ecole"}) {
      for (const QuerySort sort : {QuerySort{SortField::Name, SortDirection::Asc},
                                   QuerySort{SortField::Name, SortDirection::Desc},
                                   QuerySort{SortField::AddedAt, SortDirection::Asc},
                                   QuerySort{SortField::Size, SortDirection::Asc}}) {
        for (const auto& scope : {LibraryScope{LibraryScope::All{}}, LibraryScope{LibraryScope::Untagged{}}}) {
          const auto input = query(scope, text, sort, std::nullopt, 50);
          const std::string label = std::string("clustered '") + text + "' sort " +
                                    std::to_string(static_cast<int>(sort.field)) + "/" +
                                    std::to_string(static_cast<int>(sort.direction)) + " scope " +
                                    std::to_string(scope.value.index());
          // An estimate, not a count: some of these items were deleted above. For 1500 items it
          // gives 500 and offsets of 0, 50, 250 and 450, and the deepest may lie past the last
          // match, where an empty page without a cursor is expected.
          const std::int64_t total = shape.items / 3;
          for (std::int64_t offset : {std::int64_t{0}, std::int64_t{50}, total / 2, total / 10 * 9})
            expect_reference_page(connection, input, offset, label);
        }
      }
    }
    // Most items without a time or a size: an ascending page in the first
    // half of the matches may run past those with one, around where they end.
    library.exec("UPDATE items SET modified_at = NULL, size_bytes = NULL WHERE id % 5 <> 0");
    for (const char* text : {"lot", "e", "rapport", "-tag:'rapport 8'", "lot -tag:'rapport 8'"}) {
      for (const SortField field : {SortField::ModifiedAt, SortField::Size}) {
        const auto input = query({LibraryScope::All{}}, text, {field, SortDirection::Asc}, std::nullopt, 50);
        const ReferenceQuery reference(input);
        const std::int64_t total =
            run_ids(connection, reference.count_sql + " LIMIT ? OFFSET ?", reference.parameters, 1, 0).at(0);
        const std::string column = field == SortField::ModifiedAt ? "modified_at" : "size_bytes";
        // Counts the matches that have a value, by joining the plain page statement back to the
        // items. The limit and offset come at the very end, behind the placeholders of the inner
        // statement, so that run_ids binds them correctly.
        const std::int64_t valued =
            run_ids(connection,
                    "SELECT COUNT(*) FROM (" + reference.page_sql + ") p JOIN items v ON v.id = p.id WHERE v." +
                        column + " IS NOT NULL LIMIT ? OFFSET ?",
                    reference.parameters, 1, 0)
                .at(0);
        const std::string label = std::string("without values '") + text + "' field " +
                                  std::to_string(static_cast<int>(field));
        // Starting 20 before the last valued match, a page of 50 holds 20 items with a value and
        // 30 without. The next offset starts exactly at the first one without, and the fourth
        // takes the last page of the first half. The maximum keeps small results from giving a
        // negative offset.
        for (std::int64_t offset : {std::int64_t{0}, std::max<std::int64_t>(0, valued - 20), valued,
                                    std::max<std::int64_t>(0, total / 2 - 50), total / 10 * 9})
          expect_reference_page(connection, input, offset, label);
      }
    }
  }
}

// The matches a page counted serve the next pages and other orders only as
// long as nothing was written, on this connection or any other.
TEST(ItemQueryReference, PagesAfterAWriteOnAnyConnectionAnswerWhatThePlainOnesDo) {
  TempLibrary library;
  bench::LibraryShape shape;
  shape.items = 3000;
  ASSERT_TRUE(bench::generate_library(library.connection(), shape));
  // A second connection to the same file: its writes do not pass through the first one, which must
  // still notice them.
  auto other = open_database(library.db_path(), false);
  ASSERT_TRUE(other);
  Connection& mine = library.connection();
  Connection& theirs = other->database.connection;
  // The program's own read connection, which holds the text blocks in memory
  // from its second scan of a state on, while both others write.
  auto reader = Connection::open(library.db_path(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  ASSERT_TRUE(reader && configure_read_connection(*reader));
  // Each write upsets something else that could have been kept: the texts searched, the rows, the
  // tag links, and the order by name.
  const char* writes[] = {
      "UPDATE items SET normalized_path = normalized_path || '-rapport' WHERE id % 5 = 0",
      "DELETE FROM items WHERE id % 7 = 0",
      "DELETE FROM item_tags WHERE tag_id = 8",
      "UPDATE items SET name = 'a' || name WHERE id % 4 = 0",
  };
  const char* texts[] = {"rapport", "rapport tag:'rapport 8'", "rapport -tag:'rapport 8'", "tag:'rapport 8'"};
  int round = 0;
  for (const char* write : writes) {
    // Every other write from the other connection.
    Connection& writer = round++ % 2 == 0 ? theirs : mine;
    for (const char* text : texts) {
      for (const QuerySort sort : {QuerySort{SortField::Name, SortDirection::Asc},
                                   QuerySort{SortField::Size, SortDirection::Desc}}) {
        const std::string label = std::string(write) + " / " + text;
        const auto input = query({LibraryScope::All{}}, text, sort, std::nullopt, 50);
        // These requests are compared and also prepare the ground: whatever is kept from them is
        // out of date once the write below has run.
        expect_reference_page(mine, input, 0, label + " before");
        expect_reference_page(mine, input, 50, label + " before, next page");
        expect_reference_page(*reader, input, 0, label + " before, reader");
      }
    }
    ASSERT_TRUE(writer.exec(write)) << write;
    for (const char* text : texts) {
      const auto input = query({LibraryScope::All{}}, text, {SortField::Name, SortDirection::Asc}, std::nullopt, 50);
      // Asks for the second page straight after the write, as a user scrolling on would, so
      // matches counted for the first page before the write must not be used.
      expect_reference_page(mine, input, 50, std::string(write) + " / " + text + " after");
      expect_reference_page(*reader, input, 0, std::string(write) + " / " + text + " after, reader");
    }
    // The blocks the write listed rewritten, as the batch writer's flush
    // does: a copy of the rows before would now answer the old texts.
    ASSERT_TRUE(rebuild_text_blocks(writer, testing::query_int(library, "SELECT MAX(id) FROM items")));
    // Asked once more although the rows are unchanged since the last check: only the blocks were
    // rewritten, and the answers must stay the same.
    for (const char* text : texts) {
      const auto input = query({LibraryScope::All{}}, text, {SortField::Name, SortDirection::Asc}, std::nullopt, 50);
      expect_reference_page(*reader, input, 0, std::string(write) + " / " + text + " rebuilt, reader");
      expect_reference_page(mine, input, 0, std::string(write) + " / " + text + " rebuilt");
    }
  }
}

// A tree named as just scanned: each term's matches lie together in name
// order, every item is in the recent view, and a term can match through a
// tag's name items its scan does not list (the loose files tagged
// "dossier 38"). Read page after page as "Charger la suite" reads them, past
// the first matches kept in name order, and each request again, every page
// answers what the plain statements do.
TEST(ItemQueryReference, PagesReadInTurnOverTermsTogetherInNameOrderAnswerWhatThePlainOnesDo) {
  TempLibrary library;
  bench::LibraryShape shape;
  shape.items = 6000;
  shape.tags = 40;
  shape.scanned_names = true;
  ASSERT_TRUE(bench::generate_library(library.connection(), shape));
  ASSERT_TRUE(rebuild_text_blocks(library.connection(), shape.items));
  auto marks = bench::find_landmarks(library.connection());
  ASSERT_TRUE(marks);
  auto tag_name = library.connection().prepare_uncached("SELECT name FROM tags WHERE id = ?1");
  ASSERT_TRUE(tag_name);
  tag_name->bind(1, marks->popular_tag_id);
  ASSERT_TRUE(tag_name->step_row());
  // Quoted because the name may contain a space, which would otherwise end the tag filter.
  const std::string tag = "'" + *tag_name->text(0) + "'";
  // Guards the test's premise: with few such items the term would not form the long run in name
  // order that the pages below read through.
  ASSERT_GT(testing::query_int(library, "SELECT COUNT(*) FROM items WHERE name LIKE 'fichier-1-%'"), 2500);
  // Items named fichier-0-... that match fichier-1 through a tag's name
  // alone, before every other match in ascending name order.
  library.exec("INSERT INTO tags (id, name, normalized_name, color, icon, created_at, updated_at) "
               "VALUES (1000, 'Fichier-1 revu', 'fichier-1 revu', '#ef4444', NULL, 0, 0)");
  // One item in 97 of those names gets the link, so the matches through the tag alone are thinly
  // spread ahead of the others.
  library.exec("INSERT INTO item_tags (item_id, tag_id, created_at) SELECT id, 1000, 0 FROM items "
               "WHERE name LIKE 'fichier-0-%' AND id % 97 = 0");
  Connection& connection = library.connection();
  // Terms that match by name, by a tag's name, by extension and with a tag wanted or excluded, so
  // that lists kept in name order are combined with each kind of filter.
  const std::vector<std::string> texts = {"fichier-1",        "FICHIER-0-1",        "dossier", ".pdf",
                                          "fichier-1 tag:" + tag, "fichier-1 -tag:" + tag, "fichier-1-1 dossier"};
  // Each page once in turn, then the first again and one deep page.
  auto expect_pages_in_turn = [&](const QueryItemsInput& input, const std::string& label) {
    const ReferenceQuery reference(input);
    const std::int64_t total =
        run_ids(connection, reference.count_sql + " LIMIT ? OFFSET ?", reference.parameters, 1, 0).at(0);
    // More than two pages of matches are needed, or reading on past the first ones would not be
    // tested.
    ASSERT_GT(total, 2 * input.limit) << label;
    // Runs one page beyond the end. With 410 matches and a limit of 200 the offsets are 0, 200,
    // 400 and 600; the third page holds 10 items and the last is empty.
    for (std::int64_t offset = 0; offset < total + input.limit; offset += input.limit)
      expect_reference_page(connection, input, offset, label);
    // By now the later pages have been read, so this shows that what they left behind does not
    // disturb the start of the list.
    expect_reference_page(connection, input, 0, label + " again");
    expect_reference_page(connection, input, total / 2, label + " again");
  };
  for (const auto& scope : {LibraryScope{LibraryScope::All{}}, LibraryScope{LibraryScope::Smart{SmartScope::Recent}}}) {
    for (const auto& text : texts) {
      for (const QuerySort sort : {QuerySort{SortField::Name, SortDirection::Asc},
                                   QuerySort{SortField::Name, SortDirection::Desc},
                                   QuerySort{SortField::Size, SortDirection::Desc}}) {
        expect_pages_in_turn(query(scope, text, sort, std::nullopt, 200),
                             "scope " + std::to_string(scope.value.index()) + " '" + text + "' sort " +
                                 std::to_string(static_cast<int>(sort.field)) + "/" +
                                 std::to_string(static_cast<int>(sort.direction)));
      }
    }
  }
  // Terms of a few dozen matches lying together far into the name order,
  // too few for the blocks' names and too far for a walk: gathered by id,
  // and their first matches in name order kept for the pages after.
  for (const auto& scope : {LibraryScope{LibraryScope::All{}}, LibraryScope{LibraryScope::Smart{SmartScope::Recent}}}) {
    // A limit of 20 makes even a few dozen matches span more than two pages, as the helper
    // requires.
    for (const std::string text : {"fichier-1-12", "fichier-0-30"}) {
      for (const QuerySort sort : {QuerySort{SortField::Name, SortDirection::Asc},
                                   QuerySort{SortField::Name, SortDirection::Desc}}) {
        expect_pages_in_turn(query(scope, text, sort, std::nullopt, 20),
                             "few: scope " + std::to_string(scope.value.index()) + " '" + text + "' sort " +
                                 std::to_string(static_cast<int>(sort.direction)));
      }
    }
  }
}

// The recent views keep their matches between requests: as the clock moves
// items out of the window, a kept set follows, page after page.
TEST(ItemQueryReference, KeptRecentViewsFollowTheClock) {
  TempLibrary library;
  bench::LibraryShape shape;
  shape.items = 1500;
  shape.tags = 40;
  shape.scanned_names = true;
  ASSERT_TRUE(bench::generate_library(library.connection(), shape));
  // A third of the items leave each window two seconds from now.
  library.exec("UPDATE items SET added_at = CAST(strftime('%s', 'now') AS INTEGER) - 604800 + 2, "
               "modified_at = CAST(strftime('%s', 'now') AS INTEGER) - 604800 + 2 WHERE id % 3 = 0");
  // These stay inside the modification window throughout, so that view shrinks but does not become
  // empty.
  library.exec("UPDATE items SET modified_at = CAST(strftime('%s', 'now') AS INTEGER) - 60 WHERE id % 3 = 1");
  Connection& connection = library.connection();
  struct Request {
    SmartScope view;
    const char* text;
    QuerySort sort;
  };
  // Covers both views, with and without text, in orders by name, by time and by size.
  const std::vector<Request> requests = {
      {SmartScope::Recent, "", {SortField::Name, SortDirection::Asc}},
      {SmartScope::Recent, "fichier-1", {SortField::Name, SortDirection::Desc}},
      {SmartScope::Recent, "", {SortField::AddedAt, SortDirection::Desc}},
      {SmartScope::ModifiedRecent, "", {SortField::Name, SortDirection::Asc}},
      {SmartScope::ModifiedRecent, "fichier", {SortField::Size, SortDirection::Asc}},
  };
  // The total of each request, by its index, as first counted since the map was last cleared.
  std::map<std::size_t, std::int64_t> before;
  auto check_all = [&](const std::string& when) {
    for (std::size_t k = 0; k < requests.size(); ++k) {
      const auto& r = requests[k];
      const auto input = query({LibraryScope::Smart{r.view}}, r.text, r.sort, std::nullopt, 100);
      const std::string label = when + " request " + std::to_string(k);
      const ReferenceQuery reference(input);
      const std::int64_t total =
          run_ids(connection, reference.count_sql + " LIMIT ? OFFSET ?", reference.parameters, 1, 0).at(0);
      // Recorded from the plain statement and not from the page, so it shows how the true answer
      // moves.
      if (!before.contains(k)) before[k] = total;
      for (std::int64_t offset : {std::int64_t{0}, std::int64_t{100}, total / 2})
        expect_reference_page(connection, input, offset, label);
    }
  };
  check_all("inside the window");
  // The items leave two seconds after the update above, and this waits until the clock has moved
  // on by four whole seconds, which puts them outside both windows whatever the rounding. The
  // sleep is in milliseconds.
  const std::int64_t start = std::time(nullptr);
  while (std::time(nullptr) < start + 4) sqlite3_sleep(200);
  // Copied before the map is cleared, because the second run must record its own totals.
  const auto inside = before;
  before.clear();
  check_all("after the window moved");
  // Each total must have fallen, or both runs would have compared the same set and shown nothing
  // about the clock.
  for (const auto& [k, total] : before) EXPECT_LT(total, inside.at(k)) << "request " << k;
}

// The recent views of a tree just scanned hold nearly every item, and are
// then read as every id but those they leave out: with none left out, a
// few, items without a modification time, the first and the last id, and
// with ids that name no item (rows deleted), their pages answer what the
// plain statements do.
TEST(ItemQueryReference, ARecentViewHoldingNearlyEveryItemAnswersWhatThePlainOnesDo) {
  TempLibrary library;
  bench::LibraryShape shape;
  shape.items = 1500;
  shape.tags = 40;
  shape.scanned_names = true;
  ASSERT_TRUE(bench::generate_library(library.connection(), shape));
  Connection& connection = library.connection();
  // The steps add up, each starting from the state the one before left. The first makes every item
  // recent by modification time, so that view leaves out none. A time of 5 is in 1970 and puts an
  // item outside both windows, and the last step leaves gaps between the ids.
  const char* steps[] = {
      "UPDATE items SET modified_at = CAST(strftime('%s', 'now') AS INTEGER) - 60",
      "UPDATE items SET added_at = 5, modified_at = 5 WHERE id % 50 = 0",
      "UPDATE items SET modified_at = NULL WHERE id % 50 = 7",
      "UPDATE items SET added_at = 5, modified_at = 5 WHERE id IN ((SELECT MIN(id) FROM items), (SELECT MAX(id) FROM items))",
      "DELETE FROM items WHERE id % 45 = 1",
  };
  for (const char* step : steps) {
    library.exec(step);
    for (const SmartScope view : {SmartScope::Recent, SmartScope::ModifiedRecent}) {
      for (const char* text : {"", "fichier-1"}) {
        for (const QuerySort sort : {QuerySort{SortField::Name, SortDirection::Asc},
                                     QuerySort{SortField::AddedAt, SortDirection::Desc},
                                     QuerySort{SortField::ModifiedAt, SortDirection::Desc}}) {
          const auto input = query({LibraryScope::Smart{view}}, text, sort, std::nullopt, 100);
          const std::string label = std::string(step) + " / view " + std::to_string(static_cast<int>(view)) +
                                    " '" + text + "' sort " + std::to_string(static_cast<int>(sort.field));
          const ReferenceQuery reference(input);
          const std::int64_t total =
              run_ids(connection, reference.count_sql + " LIMIT ? OFFSET ?", reference.parameters, 1, 0).at(0);
          // The last offset starts 50 before the end with a limit of 100, so the page is cut short
          // by the end of the list.
          for (std::int64_t offset : {std::int64_t{0}, total / 2, total - 50})
            expect_reference_page(connection, input, offset, label);
        }
      }
    }
  }
}

// A restored backup keeps its ids, which can be anywhere up to the largest
// there is: scopes and searches over ids spread that far answer what the
// plain statements answer (the sets they use follow the rows, not the ids).
TEST(ItemQueryReference, IdsFarApartAnswerWhatThePlainStatementsDo) {
  TempLibrary library;
  bench::LibraryShape shape;
  shape.items = 1500;
  shape.tags = 40;
  ASSERT_TRUE(bench::generate_library(library.connection(), shape));
  auto marks = bench::find_landmarks(library.connection());
  ASSERT_TRUE(marks);
  // A fifth of the items moved to 2^40 and above, one to 2^62, one to the
  // largest rowid, with their links.
  library.exec("PRAGMA foreign_keys = 0");
  // The condition picks the rows and the expression gives their new id, both written with x for
  // the old one, so that one pair serves all three tables.
  struct Renumbering {
    const char* which;  // a condition on the id
    const char* to;     // the new id, from the old one `x`
  };
  // The ids 7 and 11 are no multiples of 5, so the first renumbering does not touch them and the
  // later two still find them.
  for (const Renumbering& r : {Renumbering{"x % 5 = 0", "x + 1099511627776"}, Renumbering{"x = 7", "4611686018427387904"},
                               Renumbering{"x = 11", "9223372036854775807"}}) {
    // The items and both tables of links are changed one after another. In between, links point to
    // ids that no item has, which is why foreign keys are switched off until all are done.
    for (const auto& [table, column] : std::vector<std::pair<std::string, std::string>>{
             {"items", "id"}, {"item_tags", "item_id"}, {"item_virtual_folders", "item_id"}}) {
      auto spelled = [&](std::string text) {
        // Searches from the start after each replacement. It ends because neither "id" nor
        // "item_id" contains an x; a column name with one would loop for ever.
        for (std::size_t at; (at = text.find('x')) != std::string::npos;) text.replace(at, 1, column);
        return text;
      };
      library.exec("UPDATE " + table + " SET " + column + " = " + spelled(r.to) + " WHERE " + spelled(r.which));
    }
  }
  library.exec("PRAGMA foreign_keys = 1");
  // Confirms that the renumbering reached the largest signed 64-bit id, without which the test
  // would prove little.
  ASSERT_EQ(testing::query_int(library, "SELECT MAX(id) FROM items"), std::numeric_limits<std::int64_t>::max());

  Connection& connection = library.connection();
  const std::vector<LibraryScope> scopes = {
      {LibraryScope::All{}},     {LibraryScope::Untagged{}},
      {LibraryScope::Favorites{}}, {LibraryScope::Tag{marks->popular_tag_id}},
      {LibraryScope::Folder{marks->virtual_folder_id}},
  };
  const std::vector<std::string> texts = {"", "rapport", "ra", "-tag:'rapport 8' pdf", "rapport -tag:'rapport 8'"};
  for (const auto& scope : scopes) {
    for (const auto& text : texts) {
      for (const QuerySort sort : {QuerySort{SortField::Name, SortDirection::Asc},
                                   QuerySort{SortField::ModifiedAt, SortDirection::Asc}}) {
        const std::string label = "scope " + std::to_string(scope.value.index()) + " '" + text + "' sort " +
                                  std::to_string(static_cast<int>(sort.field));
        QueryItemsInput input = query(scope, text, sort, std::nullopt, 50);
        const ReferenceQuery reference(input);
        const std::int64_t total =
            run_ids(connection, reference.count_sql + " LIMIT ? OFFSET ?", reference.parameters, 1, 0).at(0);
        for (std::int64_t offset : {std::int64_t{0}, total / 10 * 9}) {
          // The offset counts rows and not ids, so it stays small however far apart the ids lie.
          if (offset > 0) input.cursor = std::to_string(offset);
          auto page = list_items_page(connection, input);
          ASSERT_TRUE(page) << label << ": " << page.error().message;
          EXPECT_EQ(page->total, static_cast<std::uint64_t>(total)) << label;
          std::vector<std::int64_t> ids;
          for (const auto& item : page->items) ids.push_back(item.id);
          EXPECT_EQ(ids, run_ids(connection, reference.page_sql + " LIMIT ? OFFSET ?", reference.parameters, 50,
                                 offset))
              << label << " at " << offset;
        }
      }
    }
  }
}

// The added-time orders read their index in its order, both ways, instead
// of sorting the items of each second.
TEST(ItemQueryPlan, ReadsTheAddedTimeOrderFromAnIndex) {
  TempLibrary library;
  for (const auto direction : {SortDirection::Asc, SortDirection::Desc}) {
    for (const bool mirrored : {false, true}) {
      // The condition on the id cannot be answered by an index, so the planner's choice rests on
      // the order and the limit. An empty library is enough, as the statement is only explained
      // and not run.
      const std::string sql = "EXPLAIN QUERY PLAN SELECT i.id FROM items i WHERE i.id % 3 = 0 " +
                              std::string(order_clause({SortField::AddedAt, direction}, mirrored)) + " LIMIT 100";
      auto plan = library.connection().prepare_uncached(sql);
      ASSERT_TRUE(plan) << sql;
      std::string steps;
      while (*plan->step()) steps += *plan->text(3) + "; ";
      // Column 3 of the plan holds its readable text. SQLite names the index a step reads, and
      // reports a separate sort as a temporary B-tree, so the index must appear and the sort must
      // not.
      EXPECT_NE(steps.find("idx_items_added_id"), std::string::npos) << steps;
      EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
    }
  }
}

// Case is ignored for every letter, with the program's own folding on both
// sides, through the trigram index for terms of every length.
TEST(ItemQueryCaseFolding, TheTextFilterIgnoresCaseForEveryLetter) {
  TempLibrary library;
  LibraryFixture fx(library);
  for (const char* path : {"/lib/École.pdf", "/lib/été.txt", "/lib/ÉTÉ-2.txt", "/lib/Straße.txt", "/lib/STRASSE-2.txt",
                           "/lib/ΣΟΦΟΣ.txt", "/lib/σοφος-2.txt", "/lib/other.txt", "/lib/Zq"})
    fx.item({.path = path});
  struct Case {
    std::string text;
    Names expected;
  };
  // Folding makes é and É equal but keeps accents apart from plain letters, so "eté" finds
  // nothing.
  const Names ete = {"été.txt", "ÉTÉ-2.txt"};
  const Names strasse = {"STRASSE-2.txt", "Straße.txt"};
  const Names sophos = {"ΣΟΦΟΣ.txt", "σοφος-2.txt"};
  // ß folds to "ss", so it finds both spellings of the street name, and the final sigma ς folds
  // like any other sigma. "ΟΣ." finds one of the two Greek names only, because in the other a
  // hyphen and not a dot follows the sigma.
  const std::vector<Case> cases = {
      {"école", {"École.pdf"}}, {"École", {"École.pdf"}}, {"ÉCOLE", {"École.pdf"}}, {"cole.PDF", {"École.pdf"}},
      {"été", ete},             {"ÉTÉ", ete},             {"Ét", ete},              {"ß", strasse},
      {"straße", strasse},      {"STRASSE", strasse},     {"σοφος", sophos},        {"ΣΟΦΟΣ", sophos},
      {"ς", sophos},            {"ΟΣ.", {"ΣΟΦΟΣ.txt"}},   {"été -tag:x", ete},      {"eté", {}},
      // Found only at the very end of a path.
      {"ZQ", {"Zq"}},           {"q", {"Zq"}},
  };
  for (const auto& c : cases) {
    const auto input = query({LibraryScope::All{}}, c.text);
    EXPECT_EQ(run_names(library, input), sorted(c.expected)) << c.text;
    const auto forms = run_forms(library.connection(), input);
    // The whole result fits in one page, so the count must equal the number of expected names, and
    // both page forms must agree in order as well.
    EXPECT_EQ(forms.count, static_cast<std::int64_t>(c.expected.size())) << c.text;
    EXPECT_EQ(forms.walk, forms.gather) << c.text;
  }
}

TEST(ItemQueryDirectory, ListsTheChildrenWhateverTheFoldersSpelling) {
  struct Case {
    std::string folder_path;
    Names expected;
  };
  // The folder's own path is stored with no, one or two slashes at its end, while its children are
  // always stored under the plain spelling.
  const Case cases[] = {
      {"/lib/docs", {"a.txt", "sub"}},
      {"/lib/docs/", {"a.txt", "sub"}},
      {"/lib/docs//", {"a.txt", "sub"}},
  };
  // A fresh library for each spelling, so the same child paths can be added again.
  for (const auto& c : cases) {
    TempLibrary library;
    LibraryFixture fx(library);
    const auto root = fx.root(c.folder_path);
    const auto docs = fx.item(
        {.path = c.folder_path, .kind = "folder", .watch_root_id = root, .parent_path = "/lib"});
    fx.item({.path = "/lib/docs/a.txt", .watch_root_id = root});
    fx.item({.path = "/lib/docs/sub", .kind = "folder", .watch_root_id = root});
    // A grandchild, which must not be listed; the next item's folder merely begins with the same
    // letters and is no child either.
    fx.item({.path = "/lib/docs/sub/b.txt", .watch_root_id = root});
    fx.item({.path = "/lib/docsx/c.txt"});
    const auto input = query({LibraryScope::Directory{docs}});
    // Compared without sorting because the expected names are already in byte order.
    EXPECT_EQ(run_names(library, input), c.expected) << c.folder_path;
    const auto forms = run_forms(library.connection(), input);
    EXPECT_EQ(forms.count, 2) << c.folder_path;
    EXPECT_EQ(forms.walk, forms.gather) << c.folder_path;
  }
}

// A long search is answered like a short one, whatever its number of terms.
TEST(ItemQueryInput, AnswersSearchesOfAnyNumberOfTerms) {
  TempLibrary library;
  LibraryFixture fx(library);
  const auto item = fx.item({.path = "/lib/rapport.txt"});
  fx.link(item, fx.tag("Travail"));
  fx.item({.path = "/lib/other.txt"});
  struct Case {
    std::string term;
    std::size_t repeats;
    Names expected;
  };
  // SQLite limits the depth of an expression to 1000 by default, so a thousand conditions simply
  // chained with AND would be at the edge of it. A long word, a two-letter one and a tag, wanted
  // or excluded, are each repeated that often.
  const Case cases[] = {
      {"rapport", 1000, {"rapport.txt"}},     {"ra", 1000, {"rapport.txt"}},
      {"tag:travail", 1000, {"rapport.txt"}}, {"-tag:travail", 1000, {"other.txt"}},
  };
  for (const auto& c : cases) {
    std::string text;
    for (std::size_t k = 0; k < c.repeats; ++k) text += c.term + " ";
    auto page = list_items_page(library.connection(), query({LibraryScope::All{}}, text));
    ASSERT_TRUE(page) << c.term << " x" << c.repeats << ": " << page.error().message;
    // Repeated terms are kept by the parser and not merged, so the query really receives a
    // thousand filters.
    EXPECT_EQ(page->parsed_search.filters.size(), c.repeats);
    EXPECT_EQ(sorted(names_of(*page)), c.expected) << c.term;
  }
}

TEST(ItemQueryPlan, WalksTheSortIndexOnlyWhereMatchesAreDenseInIt) {
  struct Case {
    SortField field;
    std::uint64_t offset;
    std::uint64_t total;
    bool walk;
  };
  // All cases have a limit of 100 and a million items. To fill a first page, a walk passes about
  // 100 × 1,000,000 / 10,000 = 10,000 items in the first case but only 1,000 in the second. At
  // offset 90,000 with 100,000 matches it would pass some 900,000. With no matches it would read
  // the whole index for nothing, so it is refused.
  const Case cases[] = {
      {SortField::Name, 0, 10'000, false},   // one item in a hundred: gather and sort
      {SortField::Name, 0, 100'000, true},   // one in ten: the index finds a page fast
      {SortField::AddedAt, 0, 300'000, true},
      {SortField::Name, 90'000, 100'000, false},  // deep pages walk too far
      {SortField::Size, 0, 1'000'000, false},     // no index gives that order
      {SortField::ModifiedAt, 0, 1'000'000, false},
      {SortField::Name, 0, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(walk_sort_index({c.field, SortDirection::Asc}, c.offset, 100, c.total, 1'000'000), c.walk)
        << c.total << " at " << c.offset;
}

}  // namespace
}  // namespace korvane::db::queries
