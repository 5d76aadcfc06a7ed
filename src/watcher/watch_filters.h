// What the watcher leaves out of a batch: the entries the scans of their root
// would not index, so that a tool's hidden folders (.git, editors' swap
// files) never become items behind the user's back.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>

#include "platform/mounts.h"
#include "records/settings.h"
#include "app/state.h"
#include "core/result.h"

namespace korvane::watcher {

// Whether a path below `root_key` (both normalised keys) has a component the
// scans skip under these settings: a hidden name (a leading "."), unless
// hidden files are included. Entries carry no system attribute here, so the
// system filter leaves nothing out. The root itself is never excluded.
bool excluded_below_root(std::string_view key, std::string_view root_key, const IndexingSettings& indexing);

// Whether the key lies at or below a mount point strictly below the root
// (all normalised keys): another file system, which the scans of the root
// leave out unless they follow links and mount points.
bool on_other_file_system(std::string_view key, std::string_view root_key, std::span<const std::string> mount_keys);

// The paths of a batch less those in the program's own folders, and less
// those the scans of their root would skip (a hidden name, another file
// system mounted below the root) and that no item
// is recorded at: an item already indexed at such a path is still
// reconciled, so nothing the user classified goes stale. A path no enabled
// root owns is kept; reconciliation decides for it. A failed question
// leaves the paths whole.
Status keep_indexable_paths(state::AppState& state, std::set<std::string>& paths,
                            const platform::MountTable& mounts = platform::system_mount_table());

}  // namespace korvane::watcher
