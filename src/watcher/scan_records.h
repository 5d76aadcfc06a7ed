// What a running scan fills and reports: the walker's issues and counters,
// the engine's working record, the step that turns walked entries into scan
// candidates, and the progress event.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "app/events.h"
#include "platform/system_error.h"
#include "app/state.h"
#include "watcher/candidate_store.h"
#include "watcher/entry.h"

namespace korvane::watcher {

// Said in a scan's summary for each mount point the walk left out: what is
// on another file system is indexed from a root of its own.
inline constexpr std::string_view kOtherFileSystemMessage =
    "Un autre système de fichiers est monté ici ; il n’est pas indexé avec ce dossier.";

enum class WalkIssueKind : std::uint8_t { PermissionDenied = 0, NotFound = 1, InvalidInput = 2, Other = 3 };

enum class WalkStage : std::uint8_t {
  OwnMetadata = 0,      // reading the entry's own metadata
  FollowedMetadata = 1, // reading the metadata through a followed link
  CanonicalPath = 2,    // identifying the folder (never met here: folders are known by device and inode)
  Listing = 3,          // listing a folder or one of its children
};

struct WalkIssue {
  std::string path;     // the path examined; for listing errors the folder listed
  std::string message;  // the system's text followed by " (os error N)"
  bool has_system_code = false;
  std::int32_t system_code = 0;
  WalkStage stage = WalkStage::OwnMetadata;
  WalkIssueKind kind = WalkIssueKind::Other;

  bool operator==(const WalkIssue&) const = default;
};

WalkIssueKind walk_issue_kind(platform::SystemErrorKind kind);
// permissionDenied, itemMissing, validationFailed or io.
ErrorCode walk_issue_error_code(WalkIssueKind kind);
// The scan issue shown for a walker issue.
ScanIssue scan_issue_from_walk_issue(const WalkIssue& issue);

// Every addition saturates at 2^64 - 1. The last one has no Windows
// counterpart: FIFOs, sockets and device nodes are skipped, never items, and
// the engine counts them as ignored like the other skips.
struct WalkCounters {
  std::uint64_t paths_visited = 0;
  std::uint64_t entries_emitted = 0;
  std::uint64_t batches_flushed = 0;
  std::uint64_t reparse_points_not_followed = 0;
  std::uint64_t hidden_entries_skipped = 0;
  std::uint64_t system_entries_skipped = 0;
  std::uint64_t folders_already_visited = 0;
  std::uint64_t special_entries_skipped = 0;
  std::uint64_t own_folders_skipped = 0;  // the program's own folders, and links that may not be followed

  bool operator==(const WalkCounters&) const = default;
};

struct WalkResult {
  std::vector<WalkIssue> issues;  // in the order met
  WalkCounters counters;
  bool cancelled = false;
};

struct RootScanSummary {
  std::string root_path;
  std::vector<WalkIssue> issues;
  WalkCounters counters;
  bool cancelled = false;
  std::int64_t watch_root_id = 0;
};

// The scan engine's working record for one scan: owned by its worker thread.
struct ScanProgressState {
  std::optional<std::int64_t> target_folder;
  std::string scan_id;
  std::vector<ScanIssue> issues;
  CandidateStore candidates;  // all roots together
  std::vector<RootScanSummary> root_summaries;
  std::map<std::int64_t, std::vector<std::int64_t>> seen_by_root;
  ScanCounters counters;
  std::set<std::string> requested_keys;
};

// Counts the batch as discovered and appends a candidate per entry; an entry
// whose path is refused becomes an issue (processed and errors + 1). Touches
// no database.
void index_batch(ScanProgressState& state, std::vector<WalkEntry> batch,
                 std::optional<std::int64_t> watch_root_id,
                 platform::FileSystem& fs = platform::default_file_system());

// Sends the progress event and sets the indexer status message to the
// processed count; failures of either are ignored.
void emit_scan_progress(const ScanProgressState& state, state::AppState& app, EventSink& events,
                        ScanPhase phase, std::optional<std::string> display_name, bool can_cancel);

}  // namespace korvane::watcher
