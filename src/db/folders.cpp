/*
 * Reads, creates, edits and deletes the rows of the folder tree, each linked to its parent by
 * parent_id. Writes check their input and the tree first; create and update then answer with the
 * row read back through get_virtual_folder, so each returned folder is decoded by
 * virtual_folder_from_row. Only the delete opens a transaction here; for create and update, a name
 * taken between check and write is caught by the unique index and turned into the same error.
 */
#include "db/folders.h"

#include <string>
#include <utility>

#include "core/clock.h"
#include "core/names.h"

namespace korvane::db::folders {

namespace {

// The column order is fixed: virtual_folder_from_row reads by position. The counts are subqueries,
// not joins, so an empty folder still gives its row, with 0 for both.
constexpr std::string_view kGetFolder =
    "SELECT f.id, f.parent_id, f.name, f.normalized_name, f.color, f.is_pinned, "
    "(SELECT COUNT(*) FROM item_virtual_folders ivf WHERE ivf.folder_id = f.id), "
    "(SELECT COUNT(*) FROM virtual_folders child WHERE child.parent_id = f.id), "
    "f.created_at, f.updated_at FROM virtual_folders f WHERE f.id = ?1";

// Same columns as kGetFolder, for the same reader. The id breaks ties, as folders under different
// parents may share a normalized name.
constexpr std::string_view kListFolders =
    "SELECT f.id, f.parent_id, f.name, f.normalized_name, f.color, f.is_pinned, "
    "(SELECT COUNT(*) FROM item_virtual_folders ivf WHERE ivf.folder_id = f.id), "
    "(SELECT COUNT(*) FROM virtual_folders child WHERE child.parent_id = f.id), "
    "f.created_at, f.updated_at FROM virtual_folders f ORDER BY f.normalized_name, f.id";

// The walk up stops at MAX_FOLDER_DEPTH (bound to ?2): a valid tree never
// goes further, and a loop of parent links would otherwise never end.
constexpr std::string_view kFolderDepth =
    "WITH RECURSIVE ancestors(id, parent_id, depth) AS ("
    " SELECT id, parent_id, 1 FROM virtual_folders WHERE id = ?1"
    " UNION ALL"
    " SELECT parent.id, parent.parent_id, child.depth + 1 FROM virtual_folders parent"
    " JOIN ancestors child ON parent.id = child.parent_id WHERE child.depth < ?2"
    ") SELECT COALESCE(MAX(depth), 0) FROM ancestors";

// UNION, not UNION ALL: each folder enters the walk once, so parent links
// that loop end the walk instead of feeding it for ever.
constexpr std::string_view kSubtreeCounts =
    "WITH RECURSIVE descendants(id) AS ("
    " SELECT id FROM virtual_folders WHERE id = ?1"
    " UNION"
    " SELECT child.id FROM virtual_folders child JOIN descendants parent"
    " ON child.parent_id = parent.id"
    ") SELECT COUNT(*), (SELECT COUNT(*) FROM item_virtual_folders"
    " WHERE folder_id IN (SELECT id FROM descendants)) FROM descendants";

constexpr std::string_view kSiblingMessage = "Un dossier avec ce nom existe déjà à cet emplacement.";

AppError positive_id_error(std::string_view field) {
  return validation_error(messages::kIdNotPositive).with_detail_text("field", field);
}

AppError sibling_taken() { return already_exists_error(kSiblingMessage); }

AppError depth_error() {
  return validation_error("L’arborescence est limitée à " + std::to_string(MAX_FOLDER_DEPTH) +
                          " niveaux.")
      .with_detail_text("field", "parentId");
}

// The write met a unique index after our own sibling check passed (another
// process wrote the file meanwhile): the answer is still "the name is taken".
AppError write_failure(const DbError& error) {
  if (error.is_unique_violation()) return sibling_taken();
  return map_sqlite_error(error);
}

}  // namespace

Result<VirtualFolder> virtual_folder_from_row(const Statement& statement) {
  VirtualFolder folder;
  folder.id = KV_TRY(statement.int64(0));
  folder.parent_id = KV_TRY(statement.optional_int64(1));
  folder.name = KV_TRY(statement.text(2));
  folder.normalized_name = KV_TRY(statement.text(3));
  folder.color = KV_TRY(statement.text(4));
  folder.is_pinned = KV_TRY(statement.boolean(5));
  const std::int64_t items = KV_TRY(statement.int64(6));
  const std::int64_t children = KV_TRY(statement.int64(7));
  folder.created_at = KV_TRY(statement.int64(8));
  folder.updated_at = KV_TRY(statement.int64(9));
  folder.item_count = KV_TRY(count_to_u64(items, "item_count"));
  folder.child_count = KV_TRY(count_to_u64(children, "child_count"));
  return folder;
}

// Takes a statement already bound and steps it to the end. One row that cannot be read fails the
// whole list; no rows give an empty vector.
Result<std::vector<VirtualFolder>> collect_virtual_folders(Statement& statement) {
  std::vector<VirtualFolder> folders;
  while (KV_TRY(statement.step())) folders.push_back(KV_TRY(virtual_folder_from_row(statement)));
  return folders;
}

Result<VirtualFolder> get_virtual_folder(Connection& connection, std::int64_t id) {
  auto statement = KV_TRY(connection.prepare(kGetFolder));
  statement.bind(1, id);
  if (!KV_TRY(statement.step())) return not_found_error("virtualFolder", id);
  return virtual_folder_from_row(statement);
}

Result<std::vector<VirtualFolder>> list_virtual_folders(Connection& connection) {
  auto statement = KV_TRY(connection.prepare(kListFolders));
  return collect_virtual_folders(statement);
}

Status virtual_folder_exists(Connection& connection, std::int64_t id) {
  if (id < 1) return positive_id_error("virtualFolderId");
  auto statement =
      KV_TRY(connection.prepare("SELECT EXISTS(SELECT 1 FROM virtual_folders WHERE id = ?1)"));
  statement.bind(1, id);
  // EXISTS answers one row either way, so absence shows in its value and not as a missing row.
  KV_CHECK(statement.step_row());
  if (!KV_TRY(statement.boolean(0))) return not_found_error("virtualFolder", id);
  return ok();
}

Status find_sibling_folder(Connection& connection, std::optional<std::int64_t> parent_id,
                           std::string_view key, std::optional<std::int64_t> excluded) {
  // In SQL parent_id = NULL is never true, so the top level needs its own IS NULL branch. A null
  // ?3 excludes nothing, as for a new folder; an edit passes its own id.
  auto statement = KV_TRY(connection.prepare(
      "SELECT id FROM virtual_folders WHERE normalized_name = ?1 AND "
      "((?2 IS NULL AND parent_id IS NULL) OR parent_id = ?2) AND (?3 IS NULL OR id <> ?3)"));
  statement.bind(1, key).bind(2, parent_id).bind(3, excluded);
  if (KV_TRY(statement.step())) return sibling_taken();
  return ok();
}

// Counts the folder itself: 1 at the top level, 2 for its child, 0 for an unknown id. The walk's
// cap makes 8 the highest answer, so a chain that loops also reads as full.
Result<std::int64_t> folder_depth(Connection& connection, std::int64_t id) {
  auto statement = KV_TRY(connection.prepare(kFolderDepth));
  statement.bind(1, id).bind(2, MAX_FOLDER_DEPTH);
  KV_CHECK(statement.step_row());
  return KV_TRY(statement.int64(0));
}

Result<VirtualFolder> create_virtual_folder(Connection& connection,
                                            const records::CreateVirtualFolderInput& input) {
  // The key is made from the validated name, not the raw input, so both columns describe the same
  // text.
  const std::string name = KV_TRY(validate_folder_name(input.name));
  const std::string key = normalize_name(name);
  KV_CHECK(validate_folder_color(input.color));
  if (input.parent_id) {
    // Tested here too, since virtual_folder_exists would name the field virtualFolderId.
    if (*input.parent_id < 1) return positive_id_error("parentId");
    KV_CHECK(virtual_folder_exists(connection, *input.parent_id));
    // The parent's depth is tested, not the child's: under a parent at 7 the new folder lands at
    // 8, under one at 8 it is refused.
    if (KV_TRY(folder_depth(connection, *input.parent_id)) >= MAX_FOLDER_DEPTH) {
      return depth_error();
    }
  }
  KV_CHECK(find_sibling_folder(connection, input.parent_id, key, std::nullopt));
  const std::int64_t now = KV_TRY(now_unix_seconds());
  {
    auto insert = KV_TRY(connection.prepare(
        "INSERT INTO virtual_folders (parent_id, name, normalized_name, color, is_pinned, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)"));
    // The time fills ?6, used twice, so both times are equal in a new folder.
    insert.bind_all(input.parent_id, name, key, input.color, input.is_pinned, now);
    if (auto done = insert.run(); !done) return write_failure(done.error());
  }
  // The row id must be taken before any other insert on this connection.
  return get_virtual_folder(connection, connection.last_insert_rowid());
}

Result<VirtualFolder> update_virtual_folder(Connection& connection,
                                            const records::UpdateVirtualFolderInput& input) {
  if (input.folder_id < 1) return positive_id_error("folderId");
  const VirtualFolder current = KV_TRY(get_virtual_folder(connection, input.folder_id));
  const std::string name = KV_TRY(validate_folder_name(input.name));
  const std::string key = normalize_name(name);
  KV_CHECK(validate_folder_color(input.color));
  // The folder's own id is left out, or saving it with its name unchanged would clash with itself.
  // The parent comes from the stored row, as an edit never moves a folder and so needs no depth
  // check.
  KV_CHECK(find_sibling_folder(connection, current.parent_id, key, input.folder_id));
  const std::int64_t now = KV_TRY(now_unix_seconds());
  {
    auto update = KV_TRY(connection.prepare(
        "UPDATE virtual_folders SET name = ?1, normalized_name = ?2, color = ?3, is_pinned = ?4, "
        "updated_at = ?5 WHERE id = ?6"));
    update.bind_all(name, key, input.color, input.is_pinned, now, input.folder_id);
    if (auto done = update.run(); !done) return write_failure(done.error());
  }
  return get_virtual_folder(connection, input.folder_id);
}

Result<DeleteVirtualFolderResult> delete_virtual_folder(Connection& connection, std::int64_t id) {
  if (id < 1) return positive_id_error("folderId");
  // The counts and the delete must see the same subtree.
  auto transaction = KV_TRY(Transaction::begin(connection));
  KV_CHECK(virtual_folder_exists(connection, id));
  std::int64_t folders = 0;
  std::int64_t placements = 0;
  {
    // Counted before the delete, while the rows exist. SQLite's change count leaves out cascaded
    // rows, so it could not give these totals: a folder with two children and five items in all
    // gives 3 and 5.
    auto counts = KV_TRY(connection.prepare(kSubtreeCounts));
    counts.bind(1, id);
    KV_CHECK(counts.step_row());
    folders = KV_TRY(counts.int64(0));
    placements = KV_TRY(counts.int64(1));
  }
  {
    // The cascades take the descendants and every placement in the subtree.
    auto remove = KV_TRY(connection.prepare("DELETE FROM virtual_folders WHERE id = ?1"));
    // Cascades run only with foreign keys switched on for the connection.
    remove.bind(1, id);
    KV_CHECK(remove.run());
  }
  KV_CHECK(transaction.commit());
  DeleteVirtualFolderResult result;
  result.deleted_folders = KV_TRY(count_to_u64(folders, "deleted_folders"));
  result.removed_assignments = KV_TRY(count_to_u64(placements, "removed_assignments"));
  return result;
}

}  // namespace korvane::db::folders
