/*
 * Connects each tag, item and virtual folder command to its database query. Control takes the same
 * path throughout: the body hands a lambda to the library state, which supplies the database and
 * returns the query's result or an error. Listings, pages and statistics go through
 * with_unlocked_reader, while whatever creates, changes or deletes goes through
 * with_unlocked_library; a new command has to make the same choice. Lambdas that need `input`
 * borrow it, so they must run before the call returns, and no state is kept here between calls.
 */
#include "commands/library.h"

#include "db/folder_assignment.h"
#include "db/folders.h"
#include "db/item_query.h"
#include "db/item_sets.h"
#include "db/item_tags.h"
#include "db/tags.h"

namespace korvane::commands {

namespace queries = db::queries;
namespace folders = db::folders;
using db::LibraryDatabase;

Result<std::vector<queries::Tag>> list_tags(state::AppState& state) {
  return state.library.with_unlocked_reader(
      [](LibraryDatabase& db) { return queries::list_tags(db); });
}

// No field is examined here: a rule about what makes a valid tag belongs in the query, where it
// runs under the same guard as the write.
Result<queries::Tag> create_tag(state::AppState& state, const records::CreateTagInput& input) {
  return state.library.with_unlocked_library(
      [&](LibraryDatabase& db) { return queries::create_tag(db, input); });
}

Result<queries::Tag> update_tag(state::AppState& state, const records::UpdateTagInput& input) {
  return state.library.with_unlocked_library(
      [&](LibraryDatabase& db) { return queries::update_tag(db, input); });
}

Result<queries::DeleteTagResult> delete_tag(state::AppState& state,
                                            const records::DeleteTagInput& input) {
  // Only the tag's id is passed on, so a field added to the input has no effect until it is handed
  // over here.
  return state.library.with_unlocked_library(
      [&](LibraryDatabase& db) { return queries::delete_tag(db, input.tag_id); });
}

Result<queries::TagAssignmentResult> assign_tags(state::AppState& state,
                                                 const records::AssignTagsInput& input) {
  return state.library.with_unlocked_library([&](LibraryDatabase& db) {
    // Both lists go to the query in one call, so a request with 3 items and 2 tags takes the guard
    // once for its 6 possible pairs, not once per pair.
    return queries::change_item_tags(db, input.item_ids, input.tag_ids,
                                     queries::TagChangeMode::Assign);
  });
}

Result<queries::TagAssignmentResult> remove_tags(state::AppState& state,
                                                 const records::RemoveTagsInput& input) {
  return state.library.with_unlocked_library([&](LibraryDatabase& db) {
    // The same query as in assign_tags with the other mode, so a change in how it treats its lists
    // touches both commands.
    return queries::change_item_tags(db, input.item_ids, input.tag_ids,
                                     queries::TagChangeMode::Remove);
  });
}

Result<queries::QueryItemsResult> query_items(state::AppState& state,
                                              const records::QueryItemsInput& input) {
  // Each call answers one page from its own turn with the reader, so the library may change
  // between two pages.
  return state.library.with_unlocked_reader(
      [&](LibraryDatabase& db) { return queries::list_items_page(db, input); });
}

Result<queries::LibraryStats> get_library_stats(state::AppState& state) {
  return state.library.with_unlocked_reader(
      [](LibraryDatabase& db) { return queries::get_library_stats(db); });
}

Status set_items_favorite(state::AppState& state, const records::SetFavoriteInput& input) {
  // Goes through the same guard as the other writes although it answers no value: the Status
  // carries only success or an error.
  return state.library.with_unlocked_library(
      [&](LibraryDatabase& db) { return queries::set_items_favorite(db, input); });
}

Result<queries::RemoveItemsResult> remove_items_from_library(state::AppState& state,
                                                             const records::RemoveItemsInput& input) {
  return state.library.with_unlocked_library([&](LibraryDatabase& db) {
    return queries::remove_items_from_library(db, input);
  });
}

Result<std::vector<folders::VirtualFolder>> list_virtual_folders(state::AppState& state) {
  return state.library.with_unlocked_reader(
      [](LibraryDatabase& db) { return folders::list_virtual_folders(db); });
}

Result<folders::VirtualFolder> create_virtual_folder(state::AppState& state,
                                                     const records::CreateVirtualFolderInput& input) {
  return state.library.with_unlocked_library(
      [&](LibraryDatabase& db) { return folders::create_virtual_folder(db, input); });
}

Result<folders::VirtualFolder> update_virtual_folder(state::AppState& state,
                                                     const records::UpdateVirtualFolderInput& input) {
  return state.library.with_unlocked_library(
      [&](LibraryDatabase& db) { return folders::update_virtual_folder(db, input); });
}

Result<folders::DeleteVirtualFolderResult> delete_virtual_folder(
    state::AppState& state, const records::DeleteVirtualFolderInput& input) {
  return state.library.with_unlocked_library([&](LibraryDatabase& db) {
    // Only the folder's id goes on; what becomes of the items in it is decided by the query, not
    // here.
    return folders::delete_virtual_folder(db, input.folder_id);
  });
}

Result<folders::FolderAssignmentResult> assign_items_to_virtual_folder(
    state::AppState& state, const records::AssignItemsToVirtualFolderInput& input) {
  return state.library.with_unlocked_library([&](LibraryDatabase& db) {
    // `folder_id` is handed over as it came, null included, so assigning and clearing share this
    // one path. A null is a valid request and must not be refused here.
    return folders::assign_items_to_folder(db, input.item_ids, input.folder_id);
  });
}

}  // namespace korvane::commands
