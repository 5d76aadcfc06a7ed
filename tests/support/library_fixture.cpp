/*
 * Writes rows straight into the library's tables, one prepared INSERT per call, and fills in the
 * columns that follow from others, such as an item's name, parent and extension from its path.
 * Each insert goes through one helper that turns a failed prepare or run into an exception.
 * Methods that create a row then return its rowid, which link and assign take to join rows.
 */
#include "support/library_fixture.h"

#include <stdexcept>

#include "core/names.h"
#include "db/item_records.h"
#include "watcher/entry.h"

namespace korvane::testing {

namespace {

// Takes the prepare result still wrapped, so both kinds of error are thrown here with `what` in
// front. Callers therefore bind only if the prepare worked and leave reporting its failure to this
// call.
void run(db::DbResult<db::Statement>& stmt, const std::string& what) {
  if (!stmt) throw std::runtime_error(what + ": " + stmt.error().detail);
  auto done = stmt->run();
  if (!done) throw std::runtime_error(what + ": " + done.error().detail);
}

}  // namespace

ItemSpec with_disk_identity(ItemSpec spec) {
  auto metadata = platform::default_file_system().metadata(spec.path, /*follow=*/false);
  auto key = watcher::normalize_db_path(spec.path);
  if (!metadata || !key) throw std::runtime_error("no file to identify at " + spec.path);
  const watcher::IdentityOutcome outcome = watcher::identity_for_path(
      spec.path, *key, metadata->size, watcher::unix_millis(metadata->modified_seconds, metadata->modified_nanoseconds));
  // Only the identity columns are replaced; size and times in the spec stay as the caller gave
  // them, even where the disk differs.
  spec.stable_key = outcome.identity.stable_key;
  spec.volume_id = outcome.identity.volume_id;
  spec.file_id = outcome.identity.file_id;
  spec.identity_kind = std::string(db::queries::stored_text(outcome.identity.kind));
  return spec;
}

std::int64_t LibraryFixture::root(const std::string& path) {
  auto stmt = library_.connection().prepare(
      "INSERT INTO watch_roots (path, normalized_path, recursive, enabled, created_at) VALUES (?1, ?1, 1, 1, 1)");
  if (stmt) stmt->bind(1, path);
  run(stmt, "root " + path);
  return library_.connection().last_insert_rowid();
}

std::int64_t LibraryFixture::item(const ItemSpec& values) {
  const auto slash = values.path.rfind('/');
  const std::string name = slash == std::string::npos ? values.path : values.path.substr(slash + 1);
  // "/a/b.TXT" gives the name "b.TXT" and the parent "/a"; "/b" and a bare "b" both get the parent
  // "/".
  std::string parent = values.parent_path.value_or(slash == std::string::npos || slash == 0 ? "/" : values.path.substr(0, slash));
  std::optional<std::string> extension = values.extension;
  if (!extension && !values.no_extension && values.kind == "file") {
    const auto dot = name.rfind('.');
    // Only text after the last dot counts: "a.tar.GZ" gives "gz", while ".profile" (dot first) and
    // "a." (nothing after it) give none.
    if (dot != std::string::npos && dot != 0 && dot + 1 < name.size()) extension = normalize_name(name.substr(dot + 1));
  }
  if (values.no_extension) extension.reset();
  auto stmt = library_.connection().prepare(
      "INSERT INTO items (stable_key, volume_id, file_id, path, normalized_path, parent_path, name, extension, "
      "item_kind, identity_kind, size_bytes, modified_at, added_at, last_seen_at, status, is_favorite, "
      "watch_root_id) VALUES (?1, ?2, ?3, ?4, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12, ?13, ?14, ?15)");
  if (stmt) {
    // The order must match ?1 to ?15. Two numbers are used twice: ?4 fills path and
    // normalized_path, ?12 fills added_at and last_seen_at.
    stmt->bind_all(values.stable_key.value_or("key:" + values.path), values.volume_id, values.file_id, values.path, parent,
                   name, extension, values.kind, values.identity_kind, values.size_bytes, values.modified_at, values.added_at,
                   values.status, values.favorite, values.watch_root_id);
  }
  // This must come before reading the rowid, which after a failed insert would still be that of an
  // earlier row.
  run(stmt, "item " + values.path);
  return library_.connection().last_insert_rowid();
}

std::int64_t LibraryFixture::tag(const std::string& name, std::optional<std::string> icon,
                                 std::optional<std::int64_t> id) {
  auto stmt = library_.connection().prepare(
      "INSERT INTO tags (id, name, normalized_name, color, icon, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, '#336699', ?4, 1, 1)");
  if (stmt) stmt->bind_all(id, name, normalize_name(name), icon);
  run(stmt, "tag " + name);
  return library_.connection().last_insert_rowid();
}

void LibraryFixture::link(std::int64_t item_id, std::int64_t tag_id) {
  auto stmt = library_.connection().prepare("INSERT INTO item_tags (item_id, tag_id, created_at) VALUES (?1, ?2, 1)");
  if (stmt) stmt->bind_all(item_id, tag_id);
  run(stmt, "link");
}

std::int64_t LibraryFixture::virtual_folder(const std::string& name, std::optional<std::int64_t> parent) {
  auto stmt = library_.connection().prepare(
      "INSERT INTO virtual_folders (parent_id, name, normalized_name, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, 1, 1)");
  if (stmt) stmt->bind_all(parent, name, normalize_name(name));
  run(stmt, "virtual folder " + name);
  return library_.connection().last_insert_rowid();
}

void LibraryFixture::assign(std::int64_t item_id, std::int64_t folder_id) {
  auto stmt = library_.connection().prepare(
      "INSERT INTO item_virtual_folders (item_id, folder_id, assigned_at) VALUES (?1, ?2, 1)");
  if (stmt) stmt->bind_all(item_id, folder_id);
  run(stmt, "assign");
}

}  // namespace korvane::testing
