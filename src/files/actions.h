// The files folder: file actions, thumbnails and the rangement.
//
// The file actions: what ties one row of `items` to the file or folder it
// describes. Re-pointing an item at a new location (relink), re-reading it
// from disk (refresh), opening or revealing a path, and the thumbnail
// targets. The database steps run on the library while the caller holds
// its lock; opening and revealing touch no database and are
// called without it.
//
// Every disk access uses the item's stored display path, never its key, and
// reads metadata without following a final link: a link, FIFO, socket or
// device never becomes (or stays) an item.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/item_records.h"
#include "db/library_database.h"
#include "files/thumbnails.h"
#include "platform/launcher.h"
#include "core/result.h"
#include "app/state.h"
#include "watcher/reconcile.h"

namespace korvane::files {

namespace messages {
inline constexpr std::string_view kInvalidNewPath = "Le nouveau chemin est invalide.";
inline constexpr std::string_view kItemMissing = "L’élément est introuvable à son dernier emplacement connu.";
inline constexpr std::string_view kPermissionDenied = "Korvane n’a pas l’autorisation d’accéder à cet élément.";
inline constexpr std::string_view kVolumeOffline = "Le volume de cet élément semble temporairement déconnecté.";
inline constexpr std::string_view kLinkNotFollowed = "Korvane ne suit pas ce lien ou reparse point.";
inline constexpr std::string_view kNotIndexable = korvane::messages::kNotIndexable;
inline constexpr std::string_view kKindDiffers = "Le nouvel élément doit être du même type que l’élément à relier.";
inline constexpr std::string_view kPathTaken =
    "Ce nouvel emplacement appartient déjà à un autre élément de la bibliothèque.";
inline constexpr std::string_view kVisualBatchSize = "Le lot de miniatures doit contenir entre 1 et 250 éléments.";
}  // namespace messages

inline constexpr std::size_t kMaxVisualBatch = 250;

// Where the actions look at the disk; tests put a failing file system or
// another volume layout in place.
using watcher::DiskView;

struct RelinkItemResult {
  db::queries::ItemDetail item;  // read after the update
  // The stable key of the new location equals, byte for byte, the one the
  // row held before.
  bool identity_matched = false;

  bool operator==(const RelinkItemResult&) const = default;
};

// The watch root that owns an item, by `db::queries::RootOwnership` over the
// stored roots. The parent is raw text and is normalised here, so an empty
// one (a volume's top folder) fails with the path error.
Result<std::optional<std::int64_t>> find_owning_root(db::LibraryDatabase& library, std::string_view item_key,
                                                     std::string_view parent_path);

// Re-points the item at `new_path`: every check runs first and the row is
// written by one final update, so a failure leaves it as it was. Tags,
// favourite flag, folder and the time it was added stay.
Result<RelinkItemResult> relocate_item(db::LibraryDatabase& library, std::int64_t id, const std::string& new_path,
                                       DiskView disk = {});

// Re-reads the item at its stored path. Found with its kind: indexed again
// through the batch writer. Not found or unreadable: its status changes and
// the item is answered, not an error. Another kind in its place: marked
// missing and refused.
Result<db::queries::ItemDetail> refresh_item(db::LibraryDatabase& library, std::int64_t id, DiskView disk = {});

// The same under the full library guard, the lock held for the whole call.
Result<db::queries::ItemDetail> refresh_item(state::AppState& state, std::int64_t id, DiskView disk = {});
// Each id in list order, duplicates included, under one hold of the lock; the
// first failure ends the call (the refreshes before it stay written).
Result<std::vector<db::queries::ItemDetail>> refresh_items(state::AppState& state, std::span<const std::int64_t> ids,
                                                           DiskView disk = {});
Result<RelinkItemResult> relink_item(state::AppState& state, std::int64_t id, const std::string& new_path,
                                     DiskView disk = {});

// Opens the path with its default application, or shows it selected in the
// file manager. An http or https address (the project's page) opens in the
// browser. Needs no database: call it without the library lock.
Status open_or_reveal_item(platform::Launcher& launcher, const std::string& path, bool reveal);

// The render targets of a thumbnail batch of 1 to 250 ids, in list order:
// an id that does not load (below 1, gone, damaged) is left out silently, a
// repeated id gives a repeated target.
Result<std::vector<VisualTarget>> load_visual_targets(db::LibraryDatabase& library, std::span<const std::int64_t> ids);
// The same under the full guard: its size check comes after the guard's.
Result<std::vector<VisualTarget>> load_visual_targets_locked(state::AppState& state,
                                                             std::span<const std::int64_t> ids);

}  // namespace korvane::files
