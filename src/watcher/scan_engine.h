// The scan engine: one registered scan from its first progress event to its
// summary. It walks watch roots or examines an explicit list of files on the
// worker pool, writes what it found in one batch, files the requested items
// into a virtual folder, reconciles each walked root, closes the scan in the
// registry and restarts the watcher. It reports only through events and the
// indexer status; the command that started it has already answered.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "db/folder_records.h"
#include "db/scan_batch.h"
#include "app/indexer_status.h"
#include "core/result.h"
#include "app/state.h"
#include "watcher/reconcile.h"
#include "watcher/scan_records.h"

namespace korvane::watcher {

// Entries per batch handed to `index_batch`, and paths per chunk of an
// explicit file list: progress comes at most once per this many entries.
inline constexpr std::uint64_t kScanBatchSize = 256;

inline constexpr std::string_view kNotPlainFileMessage =
    "La sélection contient une entrée qui n’est pas un fichier ordinaire.";
inline constexpr std::string_view kScanWorkerFaultMessage =
    "Le worker d’indexation s’est interrompu de façon inattendue.";

// A summary carries at most this many issues; its counters count them all.
inline constexpr std::size_t kSummaryIssueLimit = 1000;

// Background operations under which the engine reports failures.
inline constexpr std::string_view kScanOperation = "scan";
inline constexpr std::string_view kWatcherAfterScanOperation = "watcher-after-scan";

enum class ScanSource : std::uint8_t { Files = 0, Roots = 1 };

// One root to walk, with the options of this scan.
struct ScanRoot {
  std::string path;  // the root's stored path
  std::uint64_t batch_size = kScanBatchSize;
  bool recursive = true;
  bool include_folders = true;
  bool include_hidden = false;
  bool include_system = false;
  bool follow_reparse_points = false;
  std::int64_t watch_root_id = 0;

  bool operator==(const ScanRoot&) const = default;
};

// What a scan is asked to do; moved into the scan.
struct ScanJob {
  ScanSource source = ScanSource::Roots;
  // Normalised keys of what the user asked for explicitly: only these items
  // are filed into the target folder.
  std::set<std::string> requested_keys;
  std::vector<std::string> paths;  // files source: as the user gave them
  std::vector<ScanRoot> roots;     // roots source: walked in this order
  std::optional<std::int64_t> target_folder;
};

// The scan roots of `roots`, in order, walked with the settings' options.
std::vector<ScanRoot> scan_roots_from_watch_roots(std::vector<WatchRoot> roots, bool include_hidden,
                                                  bool include_system, bool follow_reparse_points);

// Sends the scan's first progress event and starts its worker on the pool
// without waiting for it; answers the scan id. When that event cannot be
// sent the scan is finished as failed, no worker runs and the answer is io
// (or the error of finishing the scan).
Result<std::string> launch_scan(app::AppHandle& app, ScanHandle handle, ScanJob job);

// The pool task's body: runs the scan and, should anything escape it, lets
// `report_scan_panic` end the scan. Never throws.
void scan_worker_main(app::AppHandle app, std::string scan_id, CancelFlagPtr cancel, ScanJob job) noexcept;

// The whole scan; every result leaves through events, the indexer status and
// the library.
void run_scan(app::AppHandle& app, const std::string& scan_id, const CancelFlag& cancel, ScanJob job);

// Ends a scan whose worker failed unexpectedly: scan failed, a background
// error "scan" and a summary with one issue. The watcher is not restarted.
void report_scan_panic(app::AppHandle& app, const std::string& scan_id);

// Reconciles each root summary under the full library guard: a walk against
// what the batch write saw (unseen items are looked at on disk, except behind
// an entry the walk could not read), a root unreadable from its top by the
// status its first issue implies. Each root first adopts the rows without a
// root below it. Answers the distinct ids whose status changed, ascending.
Result<std::vector<std::int64_t>> finalize_roots(state::AppState& state,
                                                 const std::map<std::int64_t, std::vector<std::int64_t>>& seen_by_root,
                                                 const std::vector<RootScanSummary>& summaries, DiskView disk = {});

// Whether `finalize_roots` looks at each unseen item of the root on disk:
// every walk that read something and was not cancelled.
bool examined_on_disk(const RootScanSummary& summary);

// The batch write under the full library guard, lock held for the whole
// write. An empty list answers an empty outcome without a transaction.
Result<db::queries::BatchOutcome> apply_scan_batch(state::AppState& state, const CandidateSource& candidates);
Result<db::queries::BatchOutcome> apply_scan_batch(state::AppState& state, std::span<const ScanCandidate> candidates);

// Files the imported items into the target folder under the full guard.
Result<db::folders::FolderAssignmentResult> assign_imported_items(state::AppState& state, std::int64_t folder_id,
                                                                  std::span<const std::int64_t> item_ids);

}  // namespace korvane::watcher
