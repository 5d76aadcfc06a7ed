/*
 * Exercises change_item_tags, which links or unlinks every pair of a given item and a given tag,
 * and answers with the number of distinct items, of changed pairs and of pairs left as they were.
 * Each test starts from a fresh library filled by SetUp, calls through run, and counts the rows of
 * item_tags to compare the answer with what is stored.
 */
#include "db/item_tags.h"

#include <gtest/gtest.h>

#include "db/tags.h"
#include "support/library.h"
#include "support/library_rows.h"

namespace korvane::db::queries {
namespace {

using Ids = std::vector<std::int64_t>;

// Five items (ids 1..5) and three tags (ids 1..3).
class ItemTags : public ::testing::Test {
 protected:
  // A failed assertion here also keeps the test body from running, so no test works on missing
  // tags.
  void SetUp() override {
    testing::insert_items(library_, 5);
    for (const char* name : {"un", "deux", "trois"}) {
      ASSERT_TRUE(create_tag(library_.connection(), records::CreateTagInput{name, "#000000", {}}));
    }
  }
  Result<TagAssignmentResult> run(const Ids& items, const Ids& tags, TagChangeMode mode) {
    return change_item_tags(library_.connection(), items, tags, mode);
  }
  std::int64_t links() { return testing::query_int(library_, "SELECT COUNT(*) FROM item_tags"); }

  testing::TempLibrary library_;
};

TEST_F(ItemTags, AssignCountsPairsAndKeepsExistingLinks) {
  library_.exec("INSERT INTO item_tags VALUES (3, 2, 7)");
  auto result = run({5, 3, 5}, {2}, TagChangeMode::Assign);
  ASSERT_TRUE(result) << result.error().message;
  // The distinct items are 3 and 5. The pair (5, 2) is new and (3, 2) was there already, hence 2
  // items, 1 change and 1 pair unchanged. The time 7 read below shows that the existing link was
  // not written again.
  EXPECT_EQ(*result, (TagAssignmentResult{2, 1, 1}));
  EXPECT_EQ(testing::query_int(library_, "SELECT created_at FROM item_tags WHERE item_id = 3"), 7);

  auto grid = run({1, 2}, {1, 2, 3}, TagChangeMode::Assign);
  ASSERT_TRUE(grid);
  EXPECT_EQ(*grid, (TagAssignmentResult{2, 6, 0}));
  EXPECT_EQ(testing::query_int(library_, "SELECT COUNT(DISTINCT created_at) FROM item_tags "
                                         "WHERE item_id IN (1, 2)"),
            1)
      << "one time for the whole call";

  auto again = run({1, 2}, {1, 2, 3}, TagChangeMode::Assign);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (TagAssignmentResult{2, 0, 6}));
}

TEST_F(ItemTags, RemoveCountsOnlyLinksThatExisted) {
  ASSERT_TRUE(run({1, 2}, {1}, TagChangeMode::Assign));
  auto none = run({3, 4}, {1, 2}, TagChangeMode::Remove);
  ASSERT_TRUE(none);
  // Two items by two tags make 4 pairs, none of them linked. That is a success with nothing
  // changed.
  EXPECT_EQ(*none, (TagAssignmentResult{2, 0, 4}));

  auto some = run({1, 2, 3}, {1, 3}, TagChangeMode::Remove);
  ASSERT_TRUE(some);
  // Three items by two tags make 6 pairs. Only (1, 1) and (2, 1) were linked, so 2 are removed and
  // 4 count as unchanged.
  EXPECT_EQ(*some, (TagAssignmentResult{3, 2, 4}));
  EXPECT_EQ(links(), 0);
}

TEST_F(ItemTags, EmptyItemListStillChecksTheTags) {
  for (TagChangeMode mode : {TagChangeMode::Assign, TagChangeMode::Remove}) {
    auto empty = run({}, {1, 2}, mode);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (TagAssignmentResult{0, 0, 0}));
    // With no items there is no pair to write, yet the absent tag 9 is still refused.
    auto absent = run({}, {1, 9}, mode);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), not_found_error("tag", 9));
  }
}

TEST_F(ItemTags, BatchIsCheckedWholeBeforeAnyWrite) {
  struct Case {
    const char* label;
    Ids items;
    Ids tags;
    AppError error;
  };
  const auto bad_id = [](const char* field) {
    return validation_error("L’identifiant doit être strictement positif.").with_detail_text("field", field);
  };
  // Errors on items win over errors on tags: {1, -1} with tag 0 names itemIds, and {9, 1, 7} with
  // tag 8 reports item 7. Among absent ids the smallest is reported, not the first given.
  const Case cases[] = {
      {"tag id 0", {1}, {1, 0}, bad_id("tagIds")},
      {"item error first", {1, -1}, {0}, bad_id("itemIds")},
      {"first bad id in given order", {1, 0, -3}, {1}, bad_id("itemIds")},
      {"smallest absent item", {9, 1, 7}, {1, 8}, not_found_error("item", 7)},
      {"then smallest absent tag", {1, 2}, {3, 6, 4}, not_found_error("tag", 4)},
  };
  for (const auto& c : cases) {
    for (TagChangeMode mode : {TagChangeMode::Assign, TagChangeMode::Remove}) {
      SCOPED_TRACE(c.label);
      // Each run starts again from the links (1, 1) and (2, 3). With the last case a partial
      // assign would add (1, 3) and a partial remove would drop (2, 3), so either one would move
      // the count away from 2.
      library_.exec("DELETE FROM item_tags; INSERT INTO item_tags VALUES (1, 1, 1), (2, 3, 1)");
      auto result = run(c.items, c.tags, mode);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      EXPECT_EQ(links(), 2) << "nothing written, nothing removed";
    }
  }
}

}  // namespace
}  // namespace korvane::db::queries
