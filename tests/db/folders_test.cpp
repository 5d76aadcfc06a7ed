/*
 * Exercises the virtual folder tree on a temporary library, from creation and naming to depth,
 * counts, listing and deletion. Tests build trees by passing the id from one make_id call as the
 * parent of the next, then compare results and errors with exact values. Placements come from
 * assign_items_to_folder or from direct inserts. Raw SQL also sets up what the tests cannot get
 * through the folder calls, such as old timestamps and parent links that loop.
 */
#include "db/folders.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/folder_assignment.h"
#include "support/library.h"
#include "support/library_rows.h"

namespace korvane::db::folders {
namespace {

using Ids = std::vector<std::int64_t>;

class Folders : public ::testing::Test {
 protected:
  Result<VirtualFolder> make(std::string name, std::optional<std::int64_t> parent = {},
                             bool pinned = false) {
    return create_virtual_folder(connection(), records::CreateVirtualFolderInput{std::move(name), parent,
                                                                             "#64748b", pinned});
  }
  std::int64_t make_id(std::string name, std::optional<std::int64_t> parent = {}) {
    auto folder = make(std::move(name), parent);
    EXPECT_TRUE(folder) << folder.error().message;
    // A failed creation is recorded and gives 0, which the folder functions refuse as an id, so
    // later steps cannot act on some other folder.
    return folder ? folder->id : 0;
  }
  Result<VirtualFolder> rename(std::int64_t id, std::string name, std::string color = "#000000") {
    return update_virtual_folder(connection(),
                                 records::UpdateVirtualFolderInput{id, std::move(name), std::move(color), false});
  }
  Connection& connection() { return library_.connection(); }
  std::int64_t count(const char* sql) { return testing::query_int(library_, sql); }

  testing::TempLibrary library_;
};

// Null both when the error has no "field" detail and when that detail is not text.
const std::string* field_of(const AppError& error) {
  const DetailValue* value = error.detail("field");
  return value ? std::get_if<std::string>(value) : nullptr;
}

TEST_F(Folders, NewFolderReadsBackWithZeroCounts) {
  // The outer spaces are trimmed from the stored name, and the normalized name is also in lower
  // case.
  auto folder = make("  Clients ", {}, true);
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_EQ(folder->name, "Clients");
  EXPECT_EQ(folder->normalized_name, "clients");
  EXPECT_FALSE(folder->parent_id);
  EXPECT_TRUE(folder->is_pinned);
  EXPECT_EQ(folder->item_count, 0u);
  EXPECT_EQ(folder->child_count, 0u);
  EXPECT_EQ(folder->created_at, folder->updated_at);
  EXPECT_EQ(*get_virtual_folder(connection(), folder->id), *folder);
}

TEST_F(Folders, NamesAreUniqueAmongSiblingsOnly) {
  const std::int64_t a = make_id("A");
  const std::int64_t b = make_id("B");
  make_id("Clients", a);
  struct Case {
    const char* name;
    std::optional<std::int64_t> parent;
    bool clash;
  };
  // Clashes are judged on the normalized name under one parent: "CLIENTS" loses its capitals and "
  // clients" its space, so both meet the Clients already in A. The order matters, because each
  // accepted name stays in the library for the cases after it.
  const Case cases[] = {
      {"CLIENTS", a, true},
      {" clients", a, true},
      {"Clients", b, false},
      {"Clients", std::nullopt, false},
      {"clients", std::nullopt, true},  // the top-level one just made
      {"ａ", std::nullopt, true},         // fullwidth a: same key as A
      {"Clients 2", a, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = make(c.name, c.parent);
    if (!c.clash) {
      EXPECT_TRUE(made) << made.error().message;
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), already_exists_error("Un dossier avec ce nom existe déjà à cet emplacement."));
  }
}

TEST_F(Folders, NameAndColourRulesAreTheFolderOnes) {
  struct Case {
    const char* name;
    const char* color;
    const char* field;
  };
  // A null field marks input that must be accepted. The two bad colours have one digit too few and
  // a last character that is not hexadecimal.
  const Case cases[] = {
      {"Clients/2024", "#000000", "name"},
      {"a\\b", "#000000", "name"},
      {"", "#000000", "name"},
      {"Clients\uFF0F2024", "#000000", nullptr},  // fullwidth solidus stays allowed
      {"Clients", "#00000", "color"},
      {"Clients", "#00000g", "color"},
  };
  const std::int64_t base = make_id("base");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = create_virtual_folder(connection(), records::CreateVirtualFolderInput{c.name, {}, c.color, false});
    auto updated = rename(base, c.name, c.color);
    // The folder just made now holds the accepted name at the top level, where base also sits, so
    // renaming base to it would be a sibling clash. Only the creation is checked here.
    if (c.field == nullptr) {
      EXPECT_TRUE(made) << made.error().message;
      continue;
    }
    for (const auto* result : {&made, &updated}) {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error().code, ErrorCode::ValidationFailed);
      ASSERT_NE(field_of(result->error()), nullptr);
      EXPECT_EQ(*field_of(result->error()), c.field);
    }
  }
}

TEST_F(Folders, TreeStopsAtEightLevels) {
  std::optional<std::int64_t> parent;
  std::vector<std::int64_t> chain;
  // The first parent is empty, so chain[0] is at level 1 and chain[7] at level 8.
  for (int level = 1; level <= 8; ++level) {
    chain.push_back(make_id("niveau " + std::to_string(level), parent));
    parent = chain.back();
  }
  EXPECT_EQ(*folder_depth(connection(), chain.back()), 8);
  auto ninth = make("neuf", chain.back());
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().code, ErrorCode::ValidationFailed);
  EXPECT_EQ(ninth.error().message, "L’arborescence est limitée à 8 niveaux.");
  EXPECT_EQ(*field_of(ninth.error()), "parentId");
  // chain[6] is at level 7 and already has a child; the limit is on depth, so a second one at
  // level 8 is fine.
  EXPECT_TRUE(make("second", chain[6])) << "a parent at level 7 still takes a child";
}

TEST_F(Folders, ParentMustBeAPositiveExistingFolder) {
  // Zero is an invalid value and names its field, while 77 is a valid id with no folder behind it
  // and gives not found.
  auto zero = make("x", 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(*field_of(zero.error()), "parentId");
  auto absent = make("x", 77);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), not_found_error("virtualFolder", 77));
  // The same kind of check reports the field under another name here, as the id is no longer a
  // parent.
  auto check = virtual_folder_exists(connection(), -1);
  ASSERT_FALSE(check);
  EXPECT_EQ(*field_of(check.error()), "virtualFolderId");
}

TEST_F(Folders, UpdateRenamesWithinItsParentAndNeverMoves) {
  const std::int64_t a = make_id("A");
  const std::int64_t b = make_id("B");
  const std::int64_t x = make_id("X", a);
  make_id("Y", a);
  make_id("Z", b);
  // Setting both times back to 3 lets the test see a new updated_at without waiting for the clock
  // to move.
  library_.exec("UPDATE virtual_folders SET created_at = 3, updated_at = 3");

  auto sibling = rename(x, "y");
  ASSERT_FALSE(sibling);
  EXPECT_EQ(sibling.error().code, ErrorCode::AlreadyExists);
  // Z exists only under B, so X can take the name while it stays under A.
  auto cousin = rename(x, "Z", "#ABCDEF");
  ASSERT_TRUE(cousin) << cousin.error().message;
  EXPECT_EQ(cousin->parent_id, a);
  EXPECT_EQ(cousin->color, "#ABCDEF");
  EXPECT_EQ(cousin->created_at, 3);
  EXPECT_GT(cousin->updated_at, 3);
  // The folder's own row already holds the key "z", so the sibling check has to leave that row out
  // or this rename would clash with itself.
  auto recased = rename(x, "z");
  ASSERT_TRUE(recased) << "changing only the case of its own name";
  EXPECT_EQ(recased->name, "z");

  auto zero = rename(0, "ok");
  ASSERT_FALSE(zero);
  EXPECT_EQ(*field_of(zero.error()), "folderId");
  // Both the id and the name are wrong; the absent folder is reported before the name is judged.
  auto unknown = rename(99, "bad/name");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), not_found_error("virtualFolder", 99));
}

TEST_F(Folders, CountsAreOwnPlacementsAndDirectChildren) {
  const std::int64_t top = make_id("top");
  const std::int64_t child = make_id("child", top);
  make_id("grandchild", child);
  testing::insert_items(library_, 3);
  ASSERT_TRUE(assign_items_to_folder(connection(), Ids{1}, top));
  ASSERT_TRUE(assign_items_to_folder(connection(), Ids{2, 3}, child));
  // top holds item 1 itself; items 2 and 3 belong to child, and grandchild is one level too far
  // down to count.
  auto got = get_virtual_folder(connection(), top);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->item_count, 1u);
  EXPECT_EQ(got->child_count, 1u);
}

TEST_F(Folders, ListIsFlatAndOrderedByKey) {
  const std::int64_t zeta = make_id("zeta");
  make_id("Alpha", zeta);
  make_id("beta");
  auto all = list_virtual_folders(connection());
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& folder : *all) names.push_back(folder.name);
  // The keys sort as alpha, beta, zeta whatever the nesting, so code that builds a tree from this
  // list cannot expect parents to come first.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "zeta"})) << "a child before its parent";
  EXPECT_EQ(all->at(0).parent_id, zeta);
  EXPECT_EQ(all->at(2).child_count, 1u);
}

TEST_F(Folders, DeletingASubtreeCountsFoldersAndPlacements) {
  const std::int64_t top = make_id("top");
  const std::int64_t left = make_id("left", top);
  const std::int64_t right = make_id("right", top);
  const std::int64_t leaf = make_id("leaf", left);
  const std::int64_t other = make_id("other");
  testing::insert_items(library_, 6);
  ASSERT_TRUE(assign_items_to_folder(connection(), Ids{1}, top));
  ASSERT_TRUE(assign_items_to_folder(connection(), Ids{2, 3}, left));
  ASSERT_TRUE(assign_items_to_folder(connection(), Ids{4}, right));
  ASSERT_TRUE(assign_items_to_folder(connection(), Ids{5}, leaf));
  ASSERT_TRUE(assign_items_to_folder(connection(), Ids{6}, other));

  auto deleted = delete_virtual_folder(connection(), top);
  ASSERT_TRUE(deleted) << deleted.error().message;
  // The four folders are top, left, right and leaf; their placements are items 1, 2, 3, 4 and 5.
  // Folder other keeps item 6.
  EXPECT_EQ(*deleted, (DeleteVirtualFolderResult{4, 5}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 6) << "items stay in the library";
  EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_folders"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM item_virtual_folders"), 1);

  // Deleting an absent folder is an error, not a success with zero counts.
  auto again = delete_virtual_folder(connection(), top);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), not_found_error("virtualFolder", top));
  auto zero = delete_virtual_folder(connection(), 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(*field_of(zero.error()), "folderId");
}

// Parent links changed outside the program so that they loop: every query
// must still end with an answer while the library lock is held.
TEST_F(Folders, LoopingParentLinksStillGiveAnswers) {
  const std::int64_t a = make_id("a");
  const std::int64_t b = make_id("b", a);
  const std::int64_t c = make_id("c", b);
  const std::int64_t hanging = make_id("hanging", c);
  const std::int64_t apart = make_id("apart");
  // Giving a the parent c closes the ring a, b, c. hanging sits below the ring without being part
  // of it, and apart stays an ordinary top-level folder.
  library_.exec("UPDATE virtual_folders SET parent_id = " + std::to_string(c) +
                " WHERE id = " + std::to_string(a));
  testing::insert_items(library_, 3);
  library_.exec("INSERT INTO item_virtual_folders VALUES (1, " + std::to_string(b) + ", 1), (2, " +
                std::to_string(hanging) + ", 1), (3, " + std::to_string(apart) + ", 1)");

  // A regression would spin for ever; interrupt it after plenty of steps.
  int ticks = 0;
  // SQLite calls the handler about every 1000 virtual machine steps, and a nonzero return
  // interrupts the query. With a limit of 100000 calls, that is roughly 100 million steps, far
  // more than five folders need.
  sqlite3_progress_handler(
      connection().raw(), 1000, [](void* n) { return ++*static_cast<int*>(n) > 100000 ? 1 : 0; }, &ticks);

  auto all = list_virtual_folders(connection());
  ASSERT_TRUE(all) << all.error().message;
  // Four of the five folders cannot be reached from the top level, yet the list must still hold
  // them.
  EXPECT_EQ(all->size(), 5u);

  auto depth = folder_depth(connection(), b);
  ASSERT_TRUE(depth) << depth.error().message;
  // Going up from b never meets a top-level folder, so the answer is the depth limit. That in turn
  // makes b refuse a child just as a real level 8 folder does.
  EXPECT_EQ(*depth, MAX_FOLDER_DEPTH);
  auto child = make("d", b);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message, "L’arborescence est limitée à 8 niveaux.");

  auto deleted = delete_virtual_folder(connection(), b);
  ASSERT_TRUE(deleted) << deleted.error().message;
  // Going down from b meets c, then a and hanging, and comes back to b, which must be counted
  // once: 4 folders, with the placements of items 1 and 2. apart and item 3 remain.
  EXPECT_EQ(*deleted, (DeleteVirtualFolderResult{4, 2}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM virtual_folders"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM item_virtual_folders"), 1);
  // The handler points at ticks, a local of this test, while the connection lives on in the
  // fixture, so it is removed before ticks goes away.
  sqlite3_progress_handler(connection().raw(), 0, nullptr, nullptr);
}

}  // namespace
}  // namespace korvane::db::folders
