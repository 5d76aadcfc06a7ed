// The synchronous library commands for tags, items, favourites and virtual
// folders. Each body runs exactly one library query under the full guard
// (poisoned lock, open database, password) and hands back its answer
// unchanged: the rules of a command live in its query.
#pragma once

#include <vector>

#include "db/folder_records.h"
#include "db/item_records.h"
#include "db/tag_records.h"
#include "ipc/inputs.h"
#include "core/result.h"
#include "app/state.h"

namespace korvane::commands {

Result<std::vector<db::queries::Tag>> list_tags(state::AppState& state);
Result<db::queries::Tag> create_tag(state::AppState& state, const ipc::CreateTagInput& input);
Result<db::queries::Tag> update_tag(state::AppState& state, const ipc::UpdateTagInput& input);
Result<db::queries::DeleteTagResult> delete_tag(state::AppState& state,
                                                const ipc::DeleteTagInput& input);
Result<db::queries::TagAssignmentResult> assign_tags(state::AppState& state,
                                                     const ipc::AssignTagsInput& input);
Result<db::queries::TagAssignmentResult> remove_tags(state::AppState& state,
                                                     const ipc::RemoveTagsInput& input);

Result<db::queries::QueryItemsResult> query_items(state::AppState& state,
                                                  const ipc::QueryItemsInput& input);
Result<db::queries::LibraryStats> get_library_stats(state::AppState& state);
// No result value: the command answers null.
Status set_items_favorite(state::AppState& state, const ipc::SetFavoriteInput& input);
Result<db::queries::RemoveItemsResult> remove_items_from_library(
    state::AppState& state, const ipc::RemoveItemsInput& input);

Result<std::vector<db::folders::VirtualFolder>> list_virtual_folders(state::AppState& state);
Result<db::folders::VirtualFolder> create_virtual_folder(
    state::AppState& state, const ipc::CreateVirtualFolderInput& input);
Result<db::folders::VirtualFolder> update_virtual_folder(
    state::AppState& state, const ipc::UpdateVirtualFolderInput& input);
Result<db::folders::DeleteVirtualFolderResult> delete_virtual_folder(
    state::AppState& state, const ipc::DeleteVirtualFolderInput& input);
// A null folder takes the items out of any virtual folder.
Result<db::folders::FolderAssignmentResult> assign_items_to_virtual_folder(
    state::AppState& state, const ipc::AssignItemsToVirtualFolderInput& input);

}  // namespace korvane::commands
