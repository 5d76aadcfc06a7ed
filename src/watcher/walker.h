// The directory walker: one watch root, depth-first in name order, handing
// its entries to `index_batch` in batches and reporting progress after each.
// It never fails: every problem on the way becomes a `WalkIssue`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/events.h"
#include "app/indexer_status.h"
#include "platform/file_system.h"
#include "app/state.h"
#include "watcher/own_folders.h"
#include "watcher/scan_records.h"

namespace korvane::watcher {

struct WalkOptions {
  std::uint64_t batch_size = 256;  // 0 is taken as 1
  bool recursive = true;           // descend below the root's own children
  bool include_folders = true;
  bool include_hidden = false;
  bool include_system = false;
  bool follow_reparse_points = false;  // symbolic links and mount points met inside
  // Never entered, at any depth; a root in one, or that may not be a root, is
  // not walked. A link is followed only to a folder that could be a root
  // itself and that does not hold the walked root (which would walk what
  // lies around it, up to the whole disk). None: no such rule.
  const OwnFolders* own_folders = nullptr;
};

// Where flushed batches go.
struct FlushContext {
  ScanProgressState& progress;
  std::optional<std::int64_t> watch_root_id;
  state::AppState& app;
  EventSink& events;
};

// Walks `root` (a folder, a file or a link to either). Pre-order: a folder's
// entry before its contents, children in ascending byte order of their names.
// Each physical folder (device and inode, links resolved) is walked once. The
// cancel flag is read before each path, each listed child and after the loop;
// the entries already batched are still flushed.
WalkResult walk_root(const std::string& root, const WalkOptions& options, const CancelFlag& cancel,
                     FlushContext& flush, platform::FileSystem& fs = platform::default_file_system());

}  // namespace korvane::watcher
