/*
 * Runs the library commands against a temporary library, first in states where they must refuse
 * and then in a usable one. For the refusals, a table binds each command to a ready-made call, and
 * one loop puts the whole table through each unusable state, expecting the same code and message
 * from every entry. The other test takes a single library through a chain of writes and reads. Its
 * later counts depend on the earlier calls, so a step there cannot be moved or dropped without
 * recalculating the numbers after it.
 */
#include "commands/library.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/errors.h"
#include "support/library.h"
#include "support/library_rows.h"

namespace korvane::commands {
namespace {

using testing::error_of;

// Every body, called with an input its query would refuse where it has one:
// the guard must answer before the query looks at it.
const std::vector<std::pair<const char*, std::function<std::optional<AppError>(state::AppState&)>>>&
all_commands() {
  // Static, so the table is built on the first call and the reference returned stays valid. The
  // entries receive the state as an argument and capture nothing, which lets the same table serve
  // a different state in each case.
  static const std::vector<std::pair<const char*, std::function<std::optional<AppError>(state::AppState&)>>>
      commands = {
          {"list_tags", [](auto& s) { return error_of(list_tags(s)); }},
          {"create_tag", [](auto& s) { return error_of(create_tag(s, {"", "bad", {}})); }},
          {"update_tag", [](auto& s) { return error_of(update_tag(s, {0, {}, {}, {}})); }},
          {"delete_tag", [](auto& s) { return error_of(delete_tag(s, {0})); }},
          {"assign_tags", [](auto& s) { return error_of(assign_tags(s, {{0}, {0}})); }},
          {"remove_tags", [](auto& s) { return error_of(remove_tags(s, {{0}, {0}})); }},
          {"query_items", [](auto& s) { return error_of(query_items(s, {})); }},
          {"get_library_stats", [](auto& s) { return error_of(get_library_stats(s)); }},
          {"set_items_favorite", [](auto& s) { return error_of(set_items_favorite(s, {{0}, true})); }},
          {"remove_items_from_library", [](auto& s) { return error_of(remove_items_from_library(s, {{0}})); }},
          {"list_virtual_folders", [](auto& s) { return error_of(list_virtual_folders(s)); }},
          {"create_virtual_folder",
           [](auto& s) { return error_of(create_virtual_folder(s, {"a/b", 0, "bad", false})); }},
          {"update_virtual_folder",
           [](auto& s) { return error_of(update_virtual_folder(s, {0, "", "", false})); }},
          {"delete_virtual_folder", [](auto& s) { return error_of(delete_virtual_folder(s, {0})); }},
          {"assign_items_to_virtual_folder",
           [](auto& s) { return error_of(assign_items_to_virtual_folder(s, {{}, 0})); }},
      };
  return commands;
}

TEST(LibraryCommands, GuardAnswersBeforeEveryQuery) {
  struct Case {
    const char* label;
    std::function<void(testing::TempLibrary&)> arrange;  // null: no database at all
    ErrorCode code;
    const char* message;
  };
  const Case cases[] = {
      {"not initialised", nullptr, ErrorCode::AppNotInitialized,
       "L’application locale n’est pas encore initialisée."},
      {"locked",
       [](testing::TempLibrary& library) {
         library.exec("UPDATE settings SET password_hash = 'x' WHERE id = 1");
         library.state().library.set_unlocked(false);
       },
       ErrorCode::AuthenticationRequired, "Déverrouille Korvane pour accéder à la bibliothèque."},
      {"poisoned", [](testing::TempLibrary& library) { library.state().library.mark_poisoned(); },
       ErrorCode::Unknown, "L’état local de l’application est momentanément indisponible."},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so a lock or a poisoned state cannot carry over into the next one.
    testing::TempLibrary library;
    state::AppState empty;
    state::AppState* state = &empty;
    // An empty std::function tests as false, so the case without arrange keeps pointing at the
    // bare AppState.
    if (c.arrange) {
      c.arrange(library);
      state = &library.state();
    }
    // All commands of a case share one state. That works because each is refused, so none can
    // change what the next one sees.
    for (const auto& [name, run] : all_commands()) {
      SCOPED_TRACE(std::string(c.label) + ": " + name);
      const std::optional<AppError> error = run(*state);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, c.code);
      EXPECT_EQ(error->message, c.message);
    }
  }
}

TEST(LibraryCommands, BodiesAnswerWithTheirQueryResult) {
  testing::TempLibrary library;
  state::AppState& state = library.state();
  // The calls below refer to these two items by the literal ids 1 and 2.
  testing::insert_items(library, 2);

  auto tag = create_tag(state, {"Travail", "#112233", records::TagIconName::Briefcase});
  ASSERT_TRUE(tag) << tag.error().message;
  auto assigned = assign_tags(state, {{1, 2}, {tag->id}});
  ASSERT_TRUE(assigned);
  EXPECT_EQ(*assigned, (db::queries::TagAssignmentResult{2, 2, 0}));
  // Only item 2 loses the tag. Item 1 keeps it, which gives the item count of 1 just below and the
  // 1 in the result of deleting the tag.
  auto removed = remove_tags(state, {{2}, {tag->id}});
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, (db::queries::TagAssignmentResult{1, 1, 0}));
  auto tags = list_tags(state);
  ASSERT_TRUE(tags);
  ASSERT_EQ(tags->size(), 1u);
  EXPECT_EQ(tags->front().item_count, 1u);

  auto folder = create_virtual_folder(state, {"Clients", std::nullopt, "#445566", true});
  ASSERT_TRUE(folder) << folder.error().message;
  auto filed = assign_items_to_virtual_folder(state, {{1, 2}, folder->id});
  ASSERT_TRUE(filed);
  EXPECT_EQ(*filed, (db::folders::FolderAssignmentResult{2, 2, 0}));
  auto renamed = update_virtual_folder(state, {folder->id, "Clientèle", "#445566", false});
  ASSERT_TRUE(renamed);
  // Changing the folder's name and last flag must not empty it: both items filed above are still
  // counted.
  EXPECT_EQ(renamed->item_count, 2u);
  EXPECT_EQ(list_virtual_folders(state)->size(), 1u);

  EXPECT_TRUE(set_items_favorite(state, {{1}, true}));
  auto stats = get_library_stats(state);
  ASSERT_TRUE(stats);
  // Only item 1 was marked, so one of the two items counts as a favorite.
  EXPECT_EQ(stats->favorite_items, 1u);
  EXPECT_EQ(stats->total_tags, 1u);

  auto deleted_folder = delete_virtual_folder(state, {folder->id});
  ASSERT_TRUE(deleted_folder);
  // One folder goes, and the 2 matches the items that were still filed in it.
  EXPECT_EQ(*deleted_folder, (db::folders::DeleteVirtualFolderResult{1, 2}));
  auto deleted_tag = delete_tag(state, {tag->id});
  ASSERT_TRUE(deleted_tag);
  EXPECT_EQ(*deleted_tag, (db::queries::DeleteTagResult{tag->id, 1}));
  // Both items are still there to remove, so deleting their folder and their tag did not take them
  // along.
  auto gone = remove_items_from_library(state, {{1, 2}});
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->removed_items, 2u);

  // Query errors come back unchanged.
  auto refused = update_tag(state, {tag->id, {}, {}, {}});
  ASSERT_FALSE(refused);
  // The whole error is compared, not only its code, so a command that rewrapped the query's error
  // would fail here.
  EXPECT_EQ(refused.error(), not_found_error("tag", tag->id));
}

}  // namespace
}  // namespace korvane::commands
