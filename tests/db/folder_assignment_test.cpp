/*
 * Checks moving items into a folder, or out of any folder when none is given, against a real
 * temporary library. Tests seed placements with plain SQL, call assign, then compare three counts
 * (items requested, changed and left as they were) and the table itself as text. Failed calls are
 * held to the exact error and to leaving that text unchanged.
 */
#include "db/folder_assignment.h"

#include <gtest/gtest.h>

#include "db/folders.h"
#include "support/library.h"
#include "support/library_rows.h"

namespace korvane::db::folders {
namespace {

using Ids = std::vector<std::int64_t>;

// Ten items; folders 1 and 2 at the top level.
class FolderAssignment : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::insert_items(library_, 10);
    // Created in this order, the folders get the ids 1 and 2 that the tests write as plain
    // numbers.
    for (const char* name : {"un", "deux"}) {
      ASSERT_TRUE(create_virtual_folder(library_.connection(),
                                        records::CreateVirtualFolderInput{name, {}, "#000000", false}));
    }
  }
  Result<FolderAssignmentResult> assign(const Ids& items, std::optional<std::int64_t> folder) {
    return assign_items_to_folder(library_.connection(), items, folder);
  }
  // "item:folder:assigned_at" for every placement, by item.
  std::string placements() {
    auto statement = *library_.connection().prepare_uncached(
        "SELECT group_concat(item_id || ':' || folder_id || ':' || assigned_at, ' ') "
        "FROM (SELECT * FROM item_virtual_folders ORDER BY item_id)");
    EXPECT_TRUE(statement.step_row());
    // group_concat over no rows gives NULL, which is turned into an empty string so that tests can
    // compare it.
    return statement.is_null(0) ? "" : *statement.text(0);
  }

  testing::TempLibrary library_;
};

TEST_F(FolderAssignment, MovesCountItemsNotRows) {
  library_.exec("INSERT INTO item_virtual_folders VALUES (1, 1, 5), (2, 2, 5)");
  // Item 1 is already in folder 1, item 2 comes from folder 2 and item 3 had no folder: 3
  // requested, 2 changed, 1 unchanged.
  auto result = assign({3, 2, 1}, 1);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, (FolderAssignmentResult{3, 2, 1}));
  const std::string after = placements();
  EXPECT_EQ(after.substr(0, 6), "1:1:5 ") << "an item already there keeps its time";
  EXPECT_EQ(testing::query_int(library_, "SELECT COUNT(*) FROM item_virtual_folders "
                                         "WHERE folder_id = 1 AND assigned_at > 5"),
            2);

  auto again = assign({1, 2, 3}, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (FolderAssignmentResult{3, 0, 3}));
  EXPECT_EQ(placements(), after);
}

TEST_F(FolderAssignment, NoFolderTakesItemsOut) {
  library_.exec("INSERT INTO item_virtual_folders VALUES (1, 1, 5), (2, 2, 5)");
  // Items 1 and 2 lose their placement; item 3 had none and counts as unchanged.
  auto result = assign({1, 2, 3}, std::nullopt);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (FolderAssignmentResult{3, 2, 1}));
  EXPECT_EQ(placements(), "");
}

TEST_F(FolderAssignment, DuplicatesCollapse) {
  auto result = assign({7, 7}, 2);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (FolderAssignmentResult{1, 1, 0}));
}

TEST_F(FolderAssignment, BatchBoundsCountTheListAsGiven) {
  // The list is 10000 copies of item 4, which passes the size limit and then collapses to one
  // requested item. One more copy is refused, although it would still name a single item.
  const Ids full(MAX_FOLDER_BATCH, 4);
  auto accepted = assign(full, 1);
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(accepted->requested_items, 1u);

  const AppError bounds = validation_error("Le lot doit contenir entre 1 et 10000 éléments.")
                              .with_detail_text("field", "itemIds");
  auto over = assign(Ids(MAX_FOLDER_BATCH + 1, 4), 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), bounds);
  auto empty = assign({}, 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), bounds) << "the batch is checked before the folder id";
}

TEST_F(FolderAssignment, AnyBadIdLeavesEveryPlacementAlone) {
  const auto bad_id = [](const char* field) {
    return validation_error("L’identifiant doit être strictement positif.").with_detail_text("field", field);
  };
  struct Case {
    const char* label;
    Ids items;
    std::optional<std::int64_t> folder;
    AppError error;
  };
  // Several cases hold two faults to fix the order of checks: item ids above zero, then the folder
  // id, then whether the folder exists, then whether the items do. With {1, 99} and folder 42,
  // both 99 and 42 are absent and the folder is reported. In {30, 3, 20} item 3 exists, so 20 is
  // named even though 30 comes first.
  const Case cases[] = {
      {"item id 0", {1, 0}, 1, bad_id("itemIds")},
      {"items before folder", {-1}, 0, bad_id("itemIds")},
      {"folder id 0", {1}, 0, bad_id("folderId")},
      {"absent folder", {1, 99}, 42, not_found_error("virtualFolder", 42)},
      {"one absent item among ten", {1, 2, 3, 4, 5, 6, 7, 8, 9, 11}, 2, not_found_error("item", 11)},
      {"smallest absent item", {30, 3, 20}, std::nullopt, not_found_error("item", 20)},
  };
  // Item 3 appears in the last two cases, so a move or removal done before the absent item was
  // noticed would change the text.
  library_.exec("INSERT INTO item_virtual_folders VALUES (3, 1, 5)");
  const std::string before = placements();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = assign(c.items, c.folder);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(placements(), before);
  }
}

}  // namespace
}  // namespace korvane::db::folders
