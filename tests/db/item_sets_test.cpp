/*
 * Runs the batch operations on items (favourites, removal, status, statistics) against a temporary
 * library, then reads the tables back with plain SQL, so that a test checks the stored rows as
 * well as the returned value. The refused batches are shared: the favourite and the removal tests
 * both walk kBadBatches, and expect_refusal compares each error with the one its entry predicts.
 * Rows made by insert_items are named by literal ids counted from 1, rows made through
 * LibraryFixture by the ids it returns.
 */
#include "db/item_sets.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <limits>

#include "support/library.h"
#include "support/library_fixture.h"
#include "support/library_rows.h"

namespace korvane::db::queries {
namespace {

using testing::LibraryFixture;
using testing::query_int;
using testing::TempLibrary;
using Ids = std::vector<std::int64_t>;

// The ids a query answers, in its order.
Ids ids_of(TempLibrary& library, const std::string& sql) {
  Ids out;
  auto stmt = library.connection().prepare_uncached(sql);
  // A statement that does not compile is recorded as a failure, and the empty list is returned
  // only to let the test go on. ASSERT_TRUE cannot be used here, because it returns without a
  // value. A test that expects no ids therefore still fails on bad SQL.
  EXPECT_TRUE(stmt) << sql;
  if (!stmt) return out;
  while (*stmt->step()) out.push_back(*stmt->int64(0));
  return out;
}

Ids favourites(TempLibrary& library) {
  // The ORDER BY lets the tests compare with a literal list such as {3, 5}, whatever order the
  // batch was given in.
  return ids_of(library, "SELECT id FROM items WHERE is_favorite = 1 ORDER BY id");
}

TEST(CollectUniqueIds, SortsDeduplicatesAndRefusesTheFirstIdBelowOne) {
  auto ids = collect_unique_ids(Ids{5, 5, 3}, "itemIds");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::set<std::int64_t>{3, 5}));
  // An empty list is a valid batch: the result holds an empty set and no error.
  auto empty = collect_unique_ids({}, "itemIds");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The bad id stands last in {5, 0} and first in {-1, 4}, so neither position may escape the
  // check. The third list adds the lowest value the type can hold.
  for (const Ids& bad : {Ids{5, 0}, Ids{-1, 4}, Ids{1, 2, std::numeric_limits<std::int64_t>::min()}}) {
    auto refused = collect_unique_ids(bad, "tagIds");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::ValidationFailed);
    EXPECT_EQ(refused.error().message, "L’identifiant doit être strictement positif.");
    // The detail repeats the field name passed by the caller, here "tagIds", so one helper can
    // serve both lists of ids.
    EXPECT_EQ(*refused.error().detail("field"), DetailValue{std::string("tagIds")});
  }
}

TEST(EnsureExists, AnswersNotFoundWithTheEntityAndRefusesOtherTables) {
  TempLibrary library;
  LibraryFixture fx(library);
  const auto item = fx.item({.path = "/lib/a"});
  const auto tag = fx.tag("Travail");
  EXPECT_TRUE(ensure_exists(library.connection(), "items", "item", item));
  EXPECT_TRUE(ensure_exists(library.connection(), "tags", "tag", tag));
  // Only one tag was made, so its id plus 10 has no row.
  auto gone = ensure_exists(library.connection(), "tags", "tag", tag + 10);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), not_found_error("tag", tag + 10));
  // The item does exist, so the refusal can only come from the table name. It is an integrity
  // error and not a "not found", and the count below shows that the items table still stands with
  // its one row.
  auto other = ensure_exists(library.connection(), "items; DROP TABLE items", "item", item);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), integrity_error());
  EXPECT_EQ(query_int(library, "SELECT COUNT(*) FROM items"), 1);
}

TEST(SetItemsFavorite, MarksEachDistinctItemAndUnmarksThem) {
  TempLibrary library;
  testing::insert_items(library, 6);
  // Id 5 is given twice and ends up marked once, like id 3.
  ASSERT_TRUE(set_items_favorite(library.connection(), {{5, 5, 3}, true}));
  EXPECT_EQ(favourites(library), (Ids{3, 5}));
  // A batch changes only the ids it names. Item 3 loses its mark, item 1 had none and is no error,
  // and item 5 stays marked because it is not in the list.
  ASSERT_TRUE(set_items_favorite(library.connection(), {{3, 1}, false}));
  EXPECT_EQ(favourites(library), (Ids{5}));
  ASSERT_TRUE(set_items_favorite(library.connection(), {{}, true}));
  EXPECT_EQ(favourites(library), (Ids{5}));
}

// One batch that must be refused, with the error it must give. The position of the missing id does
// not matter: {999, 998, 2} reports 998, although 999 comes first.
struct BatchCase {
  Ids ids;
  ErrorCode code;
  std::optional<std::int64_t> reported_id;  // for notFound: the smallest missing id
};

// An id below 1 anywhere, or an id without a row anywhere, leaves the batch
// unwritten: every id is checked before the first write.
const BatchCase kBadBatches[] = {
    {{5, 0}, ErrorCode::ValidationFailed, std::nullopt},
    {{0, 5}, ErrorCode::ValidationFailed, std::nullopt},
    {{3, -2, 4}, ErrorCode::ValidationFailed, std::nullopt},
    {{5, 999}, ErrorCode::NotFound, 999},
    {{999, 998, 2}, ErrorCode::NotFound, 998},
    {{2, 3, 1000, 4}, ErrorCode::NotFound, 1000},
};

// A missing id is checked by comparing the whole error, so the entity and the reported id must
// match too. For an id below 1 there is no reported id, and the field detail is checked instead.
void expect_refusal(const AppError& error, const BatchCase& c) {
  EXPECT_EQ(error.code, c.code);
  if (c.reported_id) {
    EXPECT_EQ(error, not_found_error("item", *c.reported_id));
  } else {
    EXPECT_EQ(*error.detail("field"), DetailValue{std::string("itemIds")});
  }
}

TEST(SetItemsFavorite, ABadIdAnywhereWritesNothing) {
  for (const auto& c : kBadBatches) {
    for (bool favorite : {true, false}) {
      TempLibrary library;
      testing::insert_items(library, 6);
      // Starting with 2 and 5 marked makes a partial write visible in both directions. Marking
      // part of {2, 3, 1000, 4} would add 3, and unmarking part of {5, 999} would drop 5.
      library.exec("UPDATE items SET is_favorite = 1 WHERE id IN (2, 5)");
      auto result = set_items_favorite(library.connection(), {c.ids, favorite});
      ASSERT_FALSE(result);
      expect_refusal(result.error(), c);
      EXPECT_EQ(favourites(library), (Ids{2, 5}));
    }
  }
}

TEST(RemoveItemsFromLibrary, ABadIdAnywhereRemovesNothing) {
  for (const auto& c : kBadBatches) {
    TempLibrary library;
    LibraryFixture fx(library);
    testing::insert_items(library, 6);
    const auto tag = fx.tag("Travail");
    // Item 2 stands in two of the batches, {999, 998, 2} and {2, 3, 1000, 4}. If either removed it
    // before failing, both counts below would drop.
    fx.link(2, tag);
    auto result = remove_items_from_library(library.connection(), {c.ids});
    ASSERT_FALSE(result);
    expect_refusal(result.error(), c);
    EXPECT_EQ(query_int(library, "SELECT COUNT(*) FROM items"), 6);
    EXPECT_EQ(query_int(library, "SELECT COUNT(*) FROM item_tags"), 1);
  }
}

TEST(RemoveItemsFromLibrary, CountsRowsAndTagLinksAndKeepsEverythingElse) {
  TempLibrary library;
  LibraryFixture fx(library);
  const auto root = fx.root("/lib");
  const auto folder = fx.item({.path = "/lib", .kind = "folder", .watch_root_id = root, .parent_path = "/"});
  const auto child = fx.item({.path = "/lib/child.txt", .watch_root_id = root});
  const auto a = fx.item({.path = "/lib/a.txt", .watch_root_id = root});
  const auto b = fx.item({.path = "/lib/b.txt", .watch_root_id = root});
  // A real file behind the item, so that the check for it after the removal can tell a deleted row
  // from a deleted file.
  const auto file = library.dir().write("on-disk.txt", "kept");
  const auto on_disk = fx.item({.path = file});
  const Ids tags = {fx.tag("un"), fx.tag("deux"), fx.tag("trois")};
  for (auto tag : tags) fx.link(a, tag);
  // The child shares this tag with item a. Removing a must take only its own link and leave this
  // one.
  fx.link(child, tags[0]);
  const auto projets = fx.virtual_folder("Projets");
  fx.assign(a, projets);
  fx.assign(b, projets);

  auto removed = remove_items_from_library(library.connection(), {{b, a, a, on_disk}});
  ASSERT_TRUE(removed) << removed.error().message;
  // Item a is given twice but counts once: a, b and on_disk make 3 rows. The 3 links are all from
  // a, since b and on_disk have no tags.
  EXPECT_EQ(*removed, (RemoveItemsResult{3, 3}));
  EXPECT_EQ(ids_of(library, "SELECT id FROM items ORDER BY id"), (Ids{folder, child}));
  EXPECT_EQ(ids_of(library, "SELECT item_id FROM item_tags"), (Ids{child}));
  // Both placements went with items a and b, while the virtual folder itself stays, as do the
  // three tags.
  EXPECT_EQ(query_int(library, "SELECT COUNT(*) FROM item_virtual_folders"), 0);
  EXPECT_EQ(query_int(library, "SELECT COUNT(*) FROM tags"), 3);
  EXPECT_EQ(query_int(library, "SELECT COUNT(*) FROM virtual_folders"), 1);
  EXPECT_TRUE(std::filesystem::exists(file));

  // A folder item goes alone: its indexed children are tied to it by path only.
  auto folder_removed = remove_items_from_library(library.connection(), {{folder}});
  ASSERT_TRUE(folder_removed);
  EXPECT_EQ(*folder_removed, (RemoveItemsResult{1, 0}));
  EXPECT_EQ(ids_of(library, "SELECT id FROM items"), (Ids{child}));

  auto none = remove_items_from_library(library.connection(), {{}});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (RemoveItemsResult{0, 0}));
}

TEST(ItemBatches, WaitForTheWriteLockAndFailBusyWithoutWriting) {
  TempLibrary library;
  testing::insert_items(library, 3);
  auto other = Connection::open(library.db_path(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other);
  // BEGIN IMMEDIATE takes the write lock at once without changing a row, so the library's own
  // connection cannot start a write until the ROLLBACK.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  // The wait is cut to 50 milliseconds, since each of the two batches below has to run through it
  // before it fails.
  ASSERT_TRUE(library.connection().set_busy_timeout(50));

  auto favourite = set_items_favorite(library.connection(), {{1}, true});
  ASSERT_FALSE(favourite);
  EXPECT_EQ(favourite.error().code, ErrorCode::DatabaseBusy);
  auto removed = remove_items_from_library(library.connection(), {{1}});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code, ErrorCode::DatabaseBusy);

  ASSERT_TRUE(other->exec("ROLLBACK"));
  EXPECT_TRUE(favourites(library).empty());
  EXPECT_EQ(query_int(library, "SELECT COUNT(*) FROM items"), 3);
  // Nothing was left open: the next batch goes through.
  EXPECT_TRUE(set_items_favorite(library.connection(), {{1}, true}));
}

TEST(SetItemStatus, WritesTheStoredTextAndIgnoresAbsentIds) {
  TempLibrary library;
  testing::insert_items(library, 1);
  const std::pair<ItemStatus, const char*> cases[] = {
      {ItemStatus::Missing, "missing"},
      {ItemStatus::VolumeOffline, "volume_offline"},
      {ItemStatus::PermissionDenied, "permission_denied"},
      {ItemStatus::Available, "available"},
  };
  // Available comes last, so writing it is a real change back from permission_denied, whatever
  // status the row was inserted with.
  for (const auto& [status, text] : cases) {
    ASSERT_TRUE(set_item_status(library.connection(), 1, status));
    // The comparison is made in SQL and yields 1 when the column holds exactly the expected text.
    EXPECT_EQ(query_int(library, std::string("SELECT status = '") + text + "' FROM items WHERE id = 1"), 1) << text;
  }
  // No item has id 42, and the call still succeeds. This differs from the batches above, which
  // refuse an absent id.
  EXPECT_TRUE(set_item_status(library.connection(), 42, ItemStatus::Missing));
}

TEST(LibraryStats, CountsItemsTagsFavouritesAndMissingOnly) {
  TempLibrary library;
  auto empty = get_library_stats(library.connection());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, LibraryStats{});

  LibraryFixture fx(library);
  fx.item({.path = "/lib/lost.txt", .status = "missing", .favorite = true});
  const auto folder = fx.item({.path = "/lib/dir", .kind = "folder", .status = "volume_offline"});
  fx.item({.path = "/lib/denied", .status = "permission_denied"});
  const auto used = fx.tag("Utilisé");
  fx.tag("Inutilisé");
  fx.link(folder, used);
  auto stats = get_library_stats(library.connection());
  ASSERT_TRUE(stats);
  // Only the folder has a tag, so 2 of the 3 items are untagged. The lost file counts both as
  // favourite and as missing, while volume_offline and permission_denied do not count as missing.
  // Both tags count, although one has no link.
  EXPECT_EQ(*stats, (LibraryStats{.total_items = 3,
                                  .untagged_items = 2,
                                  .favorite_items = 1,
                                  .missing_items = 1,
                                  .total_tags = 2}));
}

}  // namespace
}  // namespace korvane::db::queries
