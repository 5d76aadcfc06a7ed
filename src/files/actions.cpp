/*
 * Brings one item's row in line with the disk: a refresh re-reads the stored path, and a relink
 * moves the row to a path the user names. Both read the metadata first, turn away what is neither
 * file nor folder, and only then store size, dates and identity. The rest hands paths to the
 * launcher and collects paths for pictures. Functions taking a `LibraryDatabase` do the work;
 * those taking an `AppState` run them inside `with_unlocked_library`.
 */
#include "files/actions.h"

#include <limits>
#include <string>
#include <utility>

#include "core/clock.h"
#include "db/item_sets.h"
#include "db/items.h"
#include "db/scan_batch.h"
#include "db/scan_candidates.h"
#include "db/watch_roots.h"
#include "core/names.h"
#include "core/paths.h"
#include "watcher/entry.h"

namespace korvane::files {

namespace {

using db::queries::EntryKind;
using db::queries::ItemDetail;
using db::queries::ItemKind;
using db::queries::ItemStatus;
using platform::SystemErrorKind;

AppError item_missing_error() { return new_app_error(ErrorCode::ItemMissing, messages::kItemMissing, true); }
// A link keeps its own text; a FIFO, socket or device is no kind of item.
AppError entry_refused_error(EntryKind kind) {
  return new_app_error(ErrorCode::PathNotAllowed,
                       kind == EntryKind::Special ? messages::kNotIndexable : messages::kLinkNotFollowed, true);
}

// None for anything but a file or a folder; both callers turn that into `entry_refused_error`
// before comparing kinds.
std::optional<ItemKind> item_kind_of(EntryKind kind) {
  if (kind == EntryKind::File) return ItemKind::File;
  if (kind == EntryKind::Folder) return ItemKind::Folder;
  return std::nullopt;
}

// Whole seconds, rounded toward negative infinity (-1500 ms is -2 s).
std::int64_t floor_seconds(std::int64_t millis) {
  // Division truncates toward zero, so -1500 gives -1 with remainder -500 and steps down to -2;
  // -2000 has no remainder and stays -2.
  std::int64_t seconds = millis / 1000;
  if (millis % 1000 < 0) --seconds;
  return seconds;
}

bool is_web_address(std::string_view text) {
  auto starts_with_ascii_ci = [&](std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return starts_with_ascii_ci("https://") || starts_with_ascii_ci("http://");
}

}  // namespace

Result<std::optional<std::int64_t>> find_owning_root(db::LibraryDatabase& library, std::string_view item_key,
                                                     std::string_view parent_path) {
  // The parent is normalised only to refuse a path without one (a volume's
  // top folder); the ownership rule finds the parent from the key itself.
  (void)KV_TRY(db::queries::normalize_db_path(parent_path));
  // `RootOwnership` keeps pointers into this vector, so it needs a name and must outlive the
  // lookup; the id comes back by value.
  const std::vector<db::queries::WatchRoot> roots = KV_TRY(db::queries::select_watch_roots(library));
  return db::queries::RootOwnership(roots).owner_id(item_key);
}

// Keeps the row's id and replaces its path, identity and disk facts. Each check comes before the
// single write, so a refusal leaves the row as it was.
Result<RelinkItemResult> relocate_item(db::LibraryDatabase& library, std::int64_t id, const std::string& new_path,
                                       DiskView disk) {
  // A NUL inside the text would end the path early in a system call taking a C string: the disk
  // would be asked about one path and the row would store another.
  if (new_path.empty() || new_path.find('\0') != std::string::npos) {
    return validation_error(messages::kInvalidNewPath).with_detail_text("field", "newPath");
  }
  const db::queries::ActionItem item = KV_TRY(db::queries::load_item_for_action(library, id));

  auto metadata = disk.fs.metadata(new_path, /*follow=*/false);
  if (!metadata) {
    // Unlike in `refresh_item`, no status is stored here: the failure concerns the proposed path
    // and says nothing about the one the item has.
    switch (metadata.error().kind()) {
      case SystemErrorKind::NotFound:
        return item_missing_error();
      case SystemErrorKind::PermissionDenied:
        return new_app_error(ErrorCode::PermissionDenied, messages::kPermissionDenied, true);
      default:
        return io_error();
    }
  }
  db::queries::WalkEntry entry = db::queries::entry_from_metadata(new_path, *metadata, /*follow=*/false);
  const std::optional<ItemKind> kind = item_kind_of(entry.kind);
  if (!kind) return entry_refused_error(entry.kind);
  // The kind is not among the values written below, so a file's row pointed at a folder would go
  // on calling itself a file.
  if (*kind != item.item_kind) return validation_error(messages::kKindDiffers).with_detail_text("field", "newPath");

  const std::string key = KV_TRY(db::queries::normalize_db_path(new_path));
  // The lookup goes by key, so two spellings that normalise alike count as the same path.
  if (KV_TRY(db::queries::find_path_collision(library, key, id))) return already_exists_error(messages::kPathTaken);

  const std::string parent = native_path_rules().parent(new_path);
  watcher::IdentityOutcome identity = watcher::identity_for_path(new_path, key, entry.size, entry.modified, disk.fs);
  // Compared before the key is moved into the write below. A mismatch, or an item with no stored
  // key, does not stop the relink; the caller only learns of it through the result.
  const bool matched = item.stable_key && *item.stable_key == identity.identity.stable_key;

  std::optional<std::int64_t> size;
  if (*kind == ItemKind::File) {
    // A file whose size is unknown is stored as 0 bytes, while a folder keeps no size at all.
    // Above the signed maximum the cast would turn the size negative, hence the refusal.
    const std::uint64_t bytes = entry.size.value_or(0);
    if (bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return validation_error(korvane::messages::kOutOfRange);
    size = static_cast<std::int64_t>(bytes);
  }
  std::optional<std::int64_t> modified;
  if (entry.modified) modified = floor_seconds(*entry.modified);
  const std::int64_t now = KV_TRY(now_unix_seconds());
  // The owner follows the new path, not the old root: a move outside every enabled root leaves the
  // item without one.
  const std::optional<std::int64_t> root = KV_TRY(find_owning_root(library, key, parent));
  std::optional<std::string> extension;
  // The form scans store, so a search by type finds the item the same way.
  if (entry.extension && !entry.extension->empty()) extension = normalize_name(*entry.extension);

  // Everything that can refuse has run by now. If the read after this write fails, the caller gets
  // an error although the row has already moved.
  KV_CHECK(db::queries::write_relinked_item(library, id,
                                             {.stable_key = std::move(identity.identity.stable_key),
                                              .volume_id = std::move(identity.identity.volume_id),
                                              .file_id = std::move(identity.identity.file_id),
                                              .path = new_path,
                                              .normalized_path = key,
                                              .parent_path = parent,
                                              .name = std::move(entry.name),
                                              .extension = std::move(extension),
                                              .identity_kind = identity.identity.kind,
                                              .size_bytes = size,
                                              .modified_at = modified,
                                              .last_seen_at = now,
                                              .watch_root_id = root}));

  ItemDetail detail = KV_TRY(db::queries::get_item_detail(library, id));
  return RelinkItemResult{std::move(detail), matched};
}

Result<ItemDetail> refresh_item(db::LibraryDatabase& library, std::int64_t id, DiskView disk) {
  const db::queries::ActionItem item = KV_TRY(db::queries::load_item_for_action(library, id));

  auto metadata = disk.fs.metadata(item.path, /*follow=*/false);
  if (metadata) {
    db::queries::WalkEntry entry = db::queries::entry_from_metadata(item.path, *metadata, /*follow=*/false);
    const std::optional<ItemKind> kind = item_kind_of(entry.kind);
    // A link or special entry at the path is refused with the item's status left alone.
    if (!kind) return entry_refused_error(entry.kind);
    if (*kind != item.item_kind) {
      // The item's own file or folder is gone: what stands there now is
      // another entry, which only a scan may take in.
      KV_CHECK(db::queries::set_item_status(library, id, ItemStatus::Missing));
      // The status is already stored when this error goes out, whereas a path that is simply gone
      // answers with the item's detail.
      return item_missing_error().with_detail_number("itemId", id);
    }
    // The item keeps the root it already has; ownership is not worked out again as it is in a
    // relink.
    db::queries::ScanCandidate candidate =
        KV_TRY(watcher::build_scan_candidate(std::move(entry), item.watch_root_id, disk.fs));
    KV_CHECK(db::queries::apply_scan_batch(library, std::span<const db::queries::ScanCandidate>(&candidate, 1)));
    return db::queries::get_item_detail(library, id);
  }

  switch (metadata.error().kind()) {
    case SystemErrorKind::NotFound: {
      // An unplugged volume also answers NotFound, so absence counts as missing only while the
      // volume's root is there.
      const ItemStatus status = watcher::volume_root_exists(item.path, disk.mounts) ? ItemStatus::Missing
                                                                                    : ItemStatus::VolumeOffline;
      KV_CHECK(db::queries::set_item_status(library, id, status));
      return db::queries::get_item_detail(library, id);
    }
    case SystemErrorKind::PermissionDenied:
      KV_CHECK(db::queries::set_item_status(library, id, ItemStatus::PermissionDenied));
      return db::queries::get_item_detail(library, id);
    // Other failures do not tell whether the entry still exists, so the stored status stays.
    default:
      return io_error();
  }
}

Result<ItemDetail> refresh_item(state::AppState& state, std::int64_t id, DiskView disk) {
  return state.library.with_unlocked_library(
      [&](db::LibraryDatabase& library) { return refresh_item(library, id, disk); });
}

Result<std::vector<ItemDetail>> refresh_items(state::AppState& state, std::span<const std::int64_t> ids,
                                              DiskView disk) {
  return state.library.with_unlocked_library([&](db::LibraryDatabase& library) -> Result<std::vector<ItemDetail>> {
    std::vector<ItemDetail> details;
    details.reserve(ids.size());
    // The first failure ends the loop and drops the details gathered, but the loop undoes nothing.
    // With ids 4, 5, 6 and a folder now in place of file 5, item 4 is refreshed, 5 is marked
    // missing, 6 is not examined and the caller gets the error.
    for (const std::int64_t id : ids) details.push_back(KV_TRY(refresh_item(library, id, disk)));
    return details;
  });
}

Result<RelinkItemResult> relink_item(state::AppState& state, std::int64_t id, const std::string& new_path,
                                     DiskView disk) {
  return state.library.with_unlocked_library(
      [&](db::LibraryDatabase& library) { return relocate_item(library, id, new_path, disk); });
}

Status open_or_reveal_item(platform::Launcher& launcher, const std::string& path, bool reveal) {
  // `reveal` is tested first, so even a web address goes to `reveal_path`. Any scheme other than
  // http or https is opened as a path.
  Status launched = reveal                   ? launcher.reveal_path(path)
                    : is_web_address(path) ? launcher.open_uri(path)
                                           : launcher.open_path(path);
  // The launcher names the cause in its message; its code stays the one the page knows.
  if (!launched) return new_app_error(ErrorCode::Io, launched.error().message, true);
  return {};
}

Result<std::vector<VisualTarget>> load_visual_targets(db::LibraryDatabase& library,
                                                      std::span<const std::int64_t> ids) {
  // An empty list is refused like one that is too long.
  if (ids.empty() || ids.size() > kMaxVisualBatch) {
    return validation_error(messages::kVisualBatchSize).with_detail_text("field", "itemIds");
  }
  std::vector<VisualTarget> targets;
  targets.reserve(ids.size());
  for (const std::int64_t id : ids) {
    // Any failed load skips its id, so the answer may be shorter than `ids`: 7, 8, 9 without 8
    // gives 7 and 9, in order. Each target carries its id because positions no longer match.
    auto item = db::queries::load_item_for_action(library, id);
    if (!item) continue;  // a picture the list cannot show is simply absent
    targets.push_back({std::move(item->path), id});
  }
  return targets;
}

Result<std::vector<VisualTarget>> load_visual_targets_locked(state::AppState& state,
                                                             std::span<const std::int64_t> ids) {
  return state.library.with_unlocked_library(
      [&](db::LibraryDatabase& library) { return load_visual_targets(library, ids); });
}

}  // namespace korvane::files
