// The synchronous library commands for tags, items, favourites and virtual
// folders. Each body runs exactly one library query under the full guard
// (poisoned lock, open database, password) and hands back its answer
// unchanged: the rules of a command live in its query.
#pragma once

#include <vector>

#include "db/folder_records.h"
#include "db/item_records.h"
#include "db/tag_records.h"
#include "records/inputs.h"
#include "core/result.h"
#include "app/state.h"

namespace korvane::commands {

Result<std::vector<db::queries::Tag>> list_tags(state::AppState& state);
Result<db::queries::Tag> create_tag(state::AppState& state, const records::CreateTagInput& input);
Result<db::queries::Tag> update_tag(state::AppState& state, const records::UpdateTagInput& input);
Result<db::queries::DeleteTagResult> delete_tag(state::AppState& state,
                                                const records::DeleteTagInput& input);
Result<db::queries::TagAssignmentResult> assign_tags(state::AppState& state,
                                                     const records::AssignTagsInput& input);
Result<db::queries::TagAssignmentResult> remove_tags(state::AppState& state,
                                                     const records::RemoveTagsInput& input);

Result<db::queries::QueryItemsResult> query_items(state::AppState& state,
                                                  const records::QueryItemsInput& input);
Result<db::queries::LibraryStats> get_library_stats(state::AppState& state);
// No result value: the command answers null.
Status set_items_favorite(state::AppState& state, const records::SetFavoriteInput& input);
Result<db::queries::RemoveItemsResult> remove_items_from_library(
    state::AppState& state, const records::RemoveItemsInput& input);

Result<std::vector<db::folders::VirtualFolder>> list_virtual_folders(state::AppState& state);
Result<db::folders::VirtualFolder> create_virtual_folder(
    state::AppState& state, const records::CreateVirtualFolderInput& input);
Result<db::folders::VirtualFolder> update_virtual_folder(
    state::AppState& state, const records::UpdateVirtualFolderInput& input);
Result<db::folders::DeleteVirtualFolderResult> delete_virtual_folder(
    state::AppState& state, const records::DeleteVirtualFolderInput& input);
// A null folder takes the items out of any virtual folder.
Result<db::folders::FolderAssignmentResult> assign_items_to_virtual_folder(
    state::AppState& state, const records::AssignItemsToVirtualFolderInput& input);

}  // namespace korvane::commands
