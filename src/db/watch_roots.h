// The rows of `watch_roots`: the folders the library follows. Every function
// runs on the library connection under its caller's guard and writes nothing
// when it fails.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/item_records.h"
#include "db/sqlite.h"
#include "platform/file_system.h"
#include "core/paths.h"
#include "core/result.h"

namespace korvane::db::queries {

struct WatchRoot {
  std::string path;  // as the user supplied it, never trimmed or normalised
  std::int64_t id = 0;
  std::int64_t created_at = 0;
  bool recursive = false;
  bool enabled = true;

  bool operator==(const WatchRoot&) const = default;
};

inline constexpr std::string_view kInvalidRootPathMessage = "Le chemin du dossier surveillé est invalide.";
inline constexpr std::string_view kRootNotFolderMessage =
    "La racine surveillée doit être un dossier existant, pas un lien ni un reparse point.";
inline constexpr std::string_view kRootAlreadyWatchedMessage = "Ce dossier est déjà surveillé par Korvane.";
inline constexpr std::string_view kRootIdsNotPositiveMessage =
    "Les identifiants de racines doivent être strictement positifs.";

// Validates the folder (it must exist and be a plain folder, not a link) and
// inserts it enabled. A folder whose key is already stored is alreadyExists.
Result<WatchRoot> insert_watch_root(Connection& connection, std::string_view path, bool recursive,
                                    platform::FileSystem& fs = platform::default_file_system());

// Every root, ordered by normalised key (byte order), then id.
Result<std::vector<WatchRoot>> select_watch_roots(Connection& connection);

// One row of `select_watch_roots` (id, path, recursive, enabled, created_at).
DbResult<WatchRoot> watch_root_from_row(const Statement& row);

// The root's items stay and lose their root link.
Status delete_watch_root(Connection& connection, std::int64_t id);

// The root with this path's key, re-enabled and with the requested recursion,
// or a new one. The disk is examined only when a root is inserted.
Result<WatchRoot> ensure_watch_root(Connection& connection, std::string_view path, bool recursive,
                                    platform::FileSystem& fs = platform::default_file_system());

// Takes a root out of watching and default rescans and marks its items
// offline, as an unreachable root's: a restored root that this machine does
// not have or must not watch.
Status keep_root_offline(Connection& connection, std::int64_t id);

// The roots a rescan covers: without ids every enabled root; with ids exactly
// those roots, enabled or not, in list order.
Result<std::vector<WatchRoot>> resolve_watch_roots(Connection& connection,
                                                   const std::optional<std::vector<std::int64_t>>& ids);

// Which root owns a path, for every writer of `items.watch_root_id`: the
// deepest enabled root that covers the path's key. A recursive root covers its
// own folder and everything below it; a non-recursive one only its direct
// children. Root keys are recomputed from the stored paths (a root whose path
// no longer normalises owns nothing); between equal keys the root later in
// the given order wins.
class RootOwnership {
 public:
  // Keeps pointers into `roots`, which must outlive this object.
  explicit RootOwnership(std::span<const WatchRoot> roots, const PathRules& rules = native_path_rules());

  // `key` is a normalised key.
  const WatchRoot* owner(std::string_view key) const;
  std::optional<std::int64_t> owner_id(std::string_view key) const;

 private:
  struct Candidate {
    const WatchRoot* root;
    std::string key;
  };
  const PathRules& rules_;
  std::vector<Candidate> roots_;
};

// An item of a root that a scan did not list.
struct UnseenItem {
  std::int64_t id = 0;
  std::string path;  // display form
  std::string normalized_path;
  bool folder = false;
};

// The status an unseen item takes; none leaves it as it is.
using UnseenItemStatus = std::function<std::optional<ItemStatus>(const UnseenItem&)>;

// In one BEGIN IMMEDIATE transaction: first gives the root the rows without
// a root at or below `adopt_key` that `owners` make its own (none when the
// key is empty, so that a root removed and added again takes back the rows
// its first life left), then sets `status` on every item of the root, or
// without one the status `status_of` answers for each item of the root not
// in `seen`. Answers the ids whose status changed, ascending; an id below 1
// is validationFailed (field "watchRootId").
Result<std::vector<std::int64_t>> update_root_item_statuses(Connection& connection, std::int64_t watch_root_id,
                                                            std::string_view adopt_key,
                                                            std::span<const WatchRoot> owners,
                                                            std::span<const std::int64_t> seen,
                                                            std::optional<ItemStatus> status,
                                                            const UnseenItemStatus& status_of);

// Gives each row held by an enabled non-recursive root below its direct
// children the owner the rule above names (another root or none). Reads only
// those roots' rows; a second run changes nothing.
Status reown_items(Connection& connection);

}  // namespace korvane::db::queries
