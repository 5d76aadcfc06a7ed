// Virtual folders: the user's own tree of places to file items in, apart
// from where the items lie on disk. Names are unique among siblings, the
// tree is at most MAX_FOLDER_DEPTH levels deep, and a folder keeps the parent
// it was created under. Every function runs on the library connection with
// the library lock held by the caller's guard.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/folder_records.h"
#include "db/sqlite.h"
#include "records/inputs.h"
#include "core/result.h"

namespace korvane::db::folders {

// One row of the folder select (id, parent, name, key, colour, pin, item
// count, child count, created, updated); a negative count is a damaged database.
Result<VirtualFolder> virtual_folder_from_row(const Statement& statement);
// Every row; the first bad row fails the whole list.
Result<std::vector<VirtualFolder>> collect_virtual_folders(Statement& statement);

// The id's sign is not checked: callers pass checked ids.
Result<VirtualFolder> get_virtual_folder(Connection& connection, std::int64_t id);
// Every level in one flat list, by key bytes then id: a child may come
// before its parent.
Result<std::vector<VirtualFolder>> list_virtual_folders(Connection& connection);
// validationFailed (field "virtualFolderId") for an id below 1, notFound
// when no folder has it.
Status virtual_folder_exists(Connection& connection, std::int64_t id);
// alreadyExists when a folder under the same parent (other than `excluded`)
// has the key.
Status find_sibling_folder(Connection& connection, std::optional<std::int64_t> parent_id,
                           std::string_view key, std::optional<std::int64_t> excluded);
// The folder's level (1 at the top, 0 for no such folder), counted no
// further than MAX_FOLDER_DEPTH: enough to refuse a child, and parent links
// that loop (a database changed outside the program) end there too.
Result<std::int64_t> folder_depth(Connection& connection, std::int64_t id);

Result<VirtualFolder> create_virtual_folder(Connection& connection,
                                            const records::CreateVirtualFolderInput& input);
// Renames, recolours and pins; never moves.
Result<VirtualFolder> update_virtual_folder(Connection& connection,
                                            const records::UpdateVirtualFolderInput& input);
// Deletes the folder with its whole subtree and every placement in it; the
// items stay in the library, in no folder.
Result<DeleteVirtualFolderResult> delete_virtual_folder(Connection& connection, std::int64_t id);

}  // namespace korvane::db::folders
