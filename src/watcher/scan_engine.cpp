#include "watcher/scan_engine.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "db/sqlite.h"

#include "core/clock.h"
#include "db/folder_assignment.h"
#include "db/scan_batch.h"
#include "db/watch_roots.h"
#include "app/events.h"
#include "core/paths.h"
#include "platform/memory.h"
#include "core/utf8.h"
#include "watcher/walker.h"
#include "watcher/watch_roots.h"
#include "watcher/watcher_service.h"

namespace korvane::watcher {

namespace {

using db::queries::CandidateOutcomeKind;
using db::queries::EntryRejection;

// Enabled roots may nest. Each walked entry goes to the root that owns it,
// whichever walk met it, so that each root's reconciliation sees its own
// items. The roots of this scan count as owners even when disabled (a rescan
// may name one). Without the stored list the scan's own roots still decide.
std::vector<WatchRoot> owner_roots(state::AppState& state, const std::vector<ScanRoot>& roots) {
  std::vector<WatchRoot> owners;
  for (const ScanRoot& root : roots) owners.push_back(WatchRoot{root.path, root.watch_root_id, 0, root.recursive, true});
  if (auto stored = list_watch_roots(state)) {
    for (WatchRoot& root : *stored) {
      const bool scanned = std::any_of(roots.begin(), roots.end(),
                                       [&](const ScanRoot& own) { return own.watch_root_id == root.id; });
      if (root.enabled && !scanned) owners.push_back(std::move(root));
    }
  }
  return owners;
}

// Whether a root other than `root` could own part of its walk; when none can,
// a recursive walk's entries are all its own.
bool shares_its_walk(const std::vector<WatchRoot>& owners, const ScanRoot& root) {
  if (!root.recursive) return true;  // its own folder is not its own
  auto key = normalize_db_path(root.path);
  if (!key) return false;
  const PathRules& rules = native_path_rules();
  for (const WatchRoot& owner : owners) {
    if (owner.id == root.watch_root_id) continue;
    auto owner_key = normalize_db_path(owner.path);
    if (owner_key && rules.is_under(*owner_key, *key)) return true;
  }
  return false;
}

// The candidates from `first` on are the ones this root's walk added.
void hand_to_owners(CandidateStore& candidates, std::size_t first, const std::vector<WatchRoot>& owners,
                    const ScanRoot& root) {
  if (!shares_its_walk(owners, root)) return;
  const db::queries::RootOwnership ownership(owners);
  for (std::size_t i = first; i < candidates.size(); ++i) {
    candidates.set_watch_root_id(i, ownership.owner_id(candidates.normalized_path(i)));
  }
}

// The batch writer refuses a batch in which two candidates share a path, so
// an entry met twice (nested roots, a file given twice) is kept once: the
// first met. Answers how many copies were dropped.
std::uint64_t drop_repeated_paths(CandidateStore& candidates) {
  // Hashes sorted with the candidate's index rather than a set of the paths:
  // a million candidates are all held here. 32 bits of hash (8 bytes a
  // candidate with its index) only send a few more pairs to the texts.
  if (candidates.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("scan batch");
  std::vector<std::pair<std::uint32_t, std::uint32_t>> hashed;
  hashed.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::size_t full = std::hash<std::string_view>{}(candidates.normalized_path(i));
    hashed.emplace_back(static_cast<std::uint32_t>(full ^ (full >> 32)), static_cast<std::uint32_t>(i));
  }
  std::sort(hashed.begin(), hashed.end());
  std::vector<char> keep(candidates.size(), 1);
  std::uint64_t dropped = 0;
  for (std::size_t first = 0; first < hashed.size();) {
    std::size_t last = first + 1;
    while (last < hashed.size() && hashed[last].first == hashed[first].first) ++last;
    for (std::size_t k = first + 1; k < last; ++k) {
      const std::string_view path = candidates.normalized_path(hashed[k].second);
      for (std::size_t j = first; j < k; ++j) {
        if (candidates.normalized_path(hashed[j].second) != path) continue;
        keep[hashed[k].second] = 0;
        ++dropped;
        break;
      }
    }
    first = last;
  }
  if (dropped == 0) return 0;
  candidates.keep_only(keep);
  return dropped;
}

ErrorCode system_error_code(const platform::SystemError& error) {
  return walk_issue_error_code(walk_issue_kind(error.kind()));
}

// A failure of a step as a whole: one error, said once. A later step that
// fails for the same cause (the reconciliation after a write refused for
// lack of room) adds nothing.
void add_error_issue(ScanProgressState& state, const AppError& error) {
  const ScanIssue issue{error.code, std::nullopt, error.message};
  if (std::find(state.issues.begin(), state.issues.end(), issue) != state.issues.end()) return;
  state.issues.push_back(issue);
  saturating_add(state.counters.errors, 1);
}

void walk_roots(app::AppHandle& app, const CancelFlag& cancel, const std::vector<ScanRoot>& roots,
                ScanProgressState& state) {
  const std::vector<WatchRoot> owners = owner_roots(app.state, roots);
  const OwnFolders own = own_folders(app.state);
  for (const ScanRoot& root : roots) {
    if (cancel.is_set()) break;
    const WalkOptions options{root.batch_size,     root.recursive,     root.include_folders, root.include_hidden,
                              root.include_system, root.follow_reparse_points, &own};
    FlushContext flush{state, root.watch_root_id, app.state, app.events};
    const std::uint64_t discovered_before = state.counters.discovered;
    const std::size_t first_candidate = state.candidates.size();
    WalkResult walk = walk_root(root.path, options, cancel, flush);
    hand_to_owners(state.candidates, first_candidate, owners, root);

    std::uint64_t visited_floor = discovered_before;
    saturating_add(visited_floor, walk.counters.paths_visited);
    state.counters.discovered = std::max(state.counters.discovered, visited_floor);
    const WalkCounters& c = walk.counters;
    for (std::uint64_t skipped : {c.reparse_points_not_followed, c.hidden_entries_skipped, c.system_entries_skipped,
                                  c.folders_already_visited, c.special_entries_skipped, c.own_folders_skipped}) {
      saturating_add(state.counters.ignored, skipped);
    }
    saturating_add(state.counters.errors, walk.issues.size());
    for (const WalkIssue& issue : walk.issues) state.issues.push_back(scan_issue_from_walk_issue(issue));
    state.root_summaries.push_back(
        RootScanSummary{root.path, std::move(walk.issues), walk.counters, walk.cancelled, root.watch_root_id});
  }
}

std::string display_name_of(const std::string& path) {
  std::string name = native_path_rules().file_name(path);
  return to_valid_utf8(name.empty() ? path : name);
}

void examine_files(app::AppHandle& app, const CancelFlag& cancel, const std::vector<std::string>& paths,
                   ScanProgressState& state) {
  platform::FileSystem& fs = platform::default_file_system();
  const OwnFolders own = own_folders(app.state);
  std::size_t next = 0;
  while (next < paths.size() && !cancel.is_set()) {
    const std::size_t end = next + std::min<std::size_t>(paths.size() - next, kScanBatchSize);
    std::vector<WalkEntry> kept;
    std::optional<std::string> display_name;
    for (; next < end && !cancel.is_set(); ++next) {
      const std::string& path = paths[next];
      display_name = display_name_of(path);
      if (own.contain(path)) {
        state.issues.push_back(ScanIssue{ErrorCode::PathNotAllowed, path, std::string(kFileInOwnDataMessage)});
        saturating_add(state.counters.discovered, 1);
        saturating_add(state.counters.processed, 1);
        saturating_add(state.counters.ignored, 1);
        continue;
      }
      auto metadata = fs.metadata(path, /*follow=*/false);
      if (!metadata) {
        state.issues.push_back(ScanIssue{system_error_code(metadata.error()), path, metadata.error().text()});
        saturating_add(state.counters.discovered, 1);
        saturating_add(state.counters.processed, 1);
        saturating_add(state.counters.errors, 1);
        continue;
      }
      WalkEntry entry = entry_from_metadata(path, *metadata, /*follow=*/false);
      if (entry.kind != EntryKind::File) {
        state.issues.push_back(ScanIssue{ErrorCode::ValidationFailed, path, std::string(kNotPlainFileMessage)});
        saturating_add(state.counters.discovered, 1);
        saturating_add(state.counters.processed, 1);
        saturating_add(state.counters.ignored, 1);
        continue;
      }
      kept.push_back(std::move(entry));
    }
    index_batch(state, std::move(kept), std::nullopt, fs);
    emit_scan_progress(state, app.state, app.events, ScanPhase::Discovering, std::move(display_name), true);
  }
}

// What the single batch write left to do.
struct Persisted {
  std::vector<std::int64_t> to_assign;  // the items to file into the target folder
  bool cancelled = false;               // the cancel stopped the write: nothing is written
  std::vector<InsertedItem> other_names;  // files met under a name other than their item's
};

// The single batch write and what its outcome tells.
Persisted persist_candidates(state::AppState& app_state, ScanProgressState& state,
                             const db::InterruptScope& interrupt) {
  Persisted persisted;
  std::vector<std::int64_t>& to_assign = persisted.to_assign;
  if (state.candidates.empty()) return persisted;
  saturating_add(state.counters.processed, state.candidates.size());
  saturating_add(state.counters.ignored, drop_repeated_paths(state.candidates));

  auto written = apply_scan_batch(app_state, state.candidates);
  if (!written) {
    // Stopped on the user's request, the write rolled back whole: a cancel,
    // not a failure of the library.
    if (interrupt.stopped_a_statement()) {
      persisted.cancelled = true;
      return persisted;
    }
    // The entries were read; what failed is the one write, whatever its size.
    add_error_issue(state, written.error());
    return persisted;
  }
  const db::queries::BatchOutcome& batch = *written;
  ScanCounters& counters = state.counters;
  saturating_add(counters.added, batch.inserted);
  saturating_add(counters.added, batch.replaced);
  saturating_add(counters.duplicates, batch.updated);
  saturating_add(counters.duplicates, batch.moved);
  saturating_add(counters.ignored, batch.ignored);
  saturating_add(counters.errors, batch.rejected);
  for (const db::queries::CandidateOutcome& outcome : batch.outcomes) {
    if (outcome.candidate_index >= state.candidates.size()) continue;
    const CandidateView candidate = state.candidates.view(outcome.candidate_index);
    if (outcome.item_id) {
      if (!state.requested_keys.empty() && state.requested_keys.contains(std::string(candidate.normalized_path))) {
        to_assign.push_back(*outcome.item_id);
      }
      if (candidate.watch_root_id) state.seen_by_root[*candidate.watch_root_id].push_back(*outcome.item_id);
      if (outcome.second_name && candidate.kind == EntryKind::File) {
        persisted.other_names.push_back({*outcome.item_id, std::string(candidate.path)});
      }
    }
    if (outcome.rejection) {
      const ErrorCode code =
          *outcome.rejection == EntryRejection::RootMissing ? ErrorCode::NotFound : ErrorCode::ValidationFailed;
      state.issues.push_back(
          ScanIssue{code, std::string(candidate.path), std::string(db::queries::rejection_message(*outcome.rejection))});
    }
  }
  return persisted;
}

ScanEnd scan_end(const ScanCounters& counters, bool cancelled, bool reconciled) {
  if (cancelled) return ScanEnd::Cancelled;
  if (counters.errors > 0 && counters.added == 0 && counters.duplicates == 0 && counters.ignored == 0) {
    return ScanEnd::Failed;
  }
  return reconciled ? ScanEnd::Reconciled : ScanEnd::Completed;
}

void emit_summary(EventSink& events, const ScanSummary& summary) {
  (void)events.emit(events::kScanCompleted, scan_completed_to_json(summary));
}

// The scan's steps; `closed` turns true once the summary has gone out, after
// which a fault no longer concerns the scan itself.
void run_scan_steps(app::AppHandle& app, const std::string& scan_id, const CancelFlag& cancel, ScanJob job,
                    bool& closed) {
  // A cancel also stops a statement of the scan's that would not end.
  const db::InterruptScope interrupt(cancel.requested);
  ScanProgressState state;
  state.target_folder = job.target_folder;
  state.scan_id = scan_id;
  state.requested_keys = std::move(job.requested_keys);

  if (job.source == ScanSource::Roots) {
    walk_roots(app, cancel, job.roots, state);
  } else {
    examine_files(app, cancel, job.paths, state);
  }

  bool reconciled = false;
  std::int64_t reconciled_at = 0;
  // The last moment a cancel takes effect. Past it the scan's work is
  // written whatever is asked, so the scan ends completed with its counts,
  // never cancelled with everything written; only a write so long that the
  // cancel stopped it ends the scan cancelled, with nothing written.
  bool cancelled = cancel.is_set();
  Persisted persisted;
  if (!cancelled) {
    emit_scan_progress(state, app.state, app.events, ScanPhase::Indexing, std::nullopt, false);
    persisted = persist_candidates(app.state, state, interrupt);
    cancelled = persisted.cancelled;
    // For the watcher: the item follows its file to such a name once the
    // name it has is removed.
    app.watcher.recent_moves.remember_other_names(persisted.other_names);
    // Written or refused, the candidates are done with: free them before the
    // reconciliation builds its own lists.
    state.candidates.clear();
  }
  if (!cancelled) {
    if (state.target_folder && !persisted.to_assign.empty()) {
      auto assigned = assign_imported_items(app.state, *state.target_folder, persisted.to_assign);
      if (!assigned) add_error_issue(state, assigned.error());
    }
    if (!state.root_summaries.empty()) {
      auto affected = finalize_roots(app.state, state.seen_by_root, state.root_summaries);
      if (affected) {
        reconciled_at = now_unix_seconds_or_zero();
        if (!affected->empty()) {
          const ExternalChangesEvent changes{ChangeKind::Reconciled, std::move(*affected), reconciled_at};
          (void)app.events.emit(events::kExternalChangesDetected, external_changes_to_json(changes));
        }
        reconciled = std::all_of(state.root_summaries.begin(), state.root_summaries.end(),
                                 [](const RootScanSummary& s) { return examined_on_disk(s); });
      } else {
        add_error_issue(state, affected.error());
      }
    }
  }
  state.candidates.clear();
  emit_scan_progress(state, app.state, app.events, ScanPhase::Finalizing, std::nullopt, false);
  emit_scan_progress(state, app.state, app.events, cancelled ? ScanPhase::Cancelled : ScanPhase::Completed,
                     std::nullopt, false);

  // The counters stay exact; the list the user reads stops at the first ones.
  if (state.issues.size() > kSummaryIssueLimit) state.issues.resize(kSummaryIssueLimit);
  const ScanSummary summary{scan_id, state.counters, cancelled, std::move(state.issues)};
  (void)app.state.finish_scan(scan_id, scan_end(summary.counters, cancelled, reconciled), reconciled_at);
  state = ScanProgressState{};
  emit_summary(app.events, summary);
  closed = true;
  // What the scan held goes back to the system, not to the allocator's
  // reserve: a million candidates leave hundreds of megabytes behind.
  platform::return_free_memory();

  // Called with no lock of ours held: the watcher takes its own lock, then
  // the library lock.
  if (auto restarted = restart_watcher(app.watcher, app); !restarted) {
    emit_background_error(app.events, kWatcherAfterScanOperation, restarted.error());
  }
}

}  // namespace

std::vector<ScanRoot> scan_roots_from_watch_roots(std::vector<WatchRoot> roots, bool include_hidden,
                                                  bool include_system, bool follow_reparse_points) {
  std::vector<ScanRoot> out;
  out.reserve(roots.size());
  for (WatchRoot& root : roots) {
    out.push_back(ScanRoot{std::move(root.path), kScanBatchSize, root.recursive, true, include_hidden,
                           include_system, follow_reparse_points, root.id});
  }
  return out;
}

Result<std::string> launch_scan(app::AppHandle& app, ScanHandle handle, ScanJob job) {
  const ScanProgress first{handle.scan_id, ScanPhase::Discovering, ScanCounters{}, std::nullopt, true};
  if (!app.events.emit(events::kScanProgress, scan_progress_to_json(first))) {
    KV_CHECK(app.state.finish_scan(handle.scan_id, ScanEnd::Failed, 0));
    return Unexpected{io_error()};
  }
  try {
    app.runtime.spawn_blocking([app, id = handle.scan_id, flag = handle.cancel_flag, job = std::move(job)]() mutable {
      scan_worker_main(app, std::move(id), std::move(flag), std::move(job));
    });
  } catch (...) {
    // No worker will ever end this scan: end it here so that the next can start.
    (void)app.state.finish_scan(handle.scan_id, ScanEnd::Failed, 0);
    return Unexpected{poisoned_lock_error()};
  }
  return std::move(handle.scan_id);
}

void scan_worker_main(app::AppHandle app, std::string scan_id, CancelFlagPtr cancel, ScanJob job) noexcept {
  bool closed = false;
  try {
    run_scan_steps(app, scan_id, *cancel, std::move(job), closed);
  } catch (...) {
    try {
      if (!closed) {
        report_scan_panic(app, scan_id);
      } else {
        // Only the watcher restart was left; the scan has reported its end.
        emit_background_error(app.events, kWatcherAfterScanOperation,
                              new_app_error(ErrorCode::Unknown, kScanWorkerFaultMessage, true));
      }
    } catch (...) {
      // Nothing is left to report through.
    }
  }
}

void run_scan(app::AppHandle& app, const std::string& scan_id, const CancelFlag& cancel, ScanJob job) {
  bool closed = false;
  run_scan_steps(app, scan_id, cancel, std::move(job), closed);
}

void report_scan_panic(app::AppHandle& app, const std::string& scan_id) {
  const AppError error = new_app_error(ErrorCode::Unknown, kScanWorkerFaultMessage, true);
  (void)app.state.finish_scan(scan_id, ScanEnd::Failed, 0);
  emit_background_error(app.events, kScanOperation, error);
  ScanSummary summary{scan_id, ScanCounters{}, false, {ScanIssue{ErrorCode::Unknown, std::nullopt, error.message}}};
  summary.counters.errors = 1;
  emit_summary(app.events, summary);
}

bool examined_on_disk(const RootScanSummary& summary) {
  return !summary.cancelled && (summary.issues.empty() || summary.counters.entries_emitted != 0);
}

Result<std::vector<std::int64_t>> finalize_roots(state::AppState& state,
                                                 const std::map<std::int64_t, std::vector<std::int64_t>>& seen_by_root,
                                                 const std::vector<RootScanSummary>& summaries, DiskView disk) {
  return state.library.with_unlocked_connection([&](db::LibraryDatabase& db) -> Result<std::vector<std::int64_t>> {
    const std::vector<WatchRoot> stored = KV_TRY(db::queries::select_watch_roots(db));
    std::set<std::int64_t> affected;
    const std::vector<std::int64_t> none;
    for (const RootScanSummary& summary : summaries) {
      if (summary.cancelled) continue;
      std::optional<ItemStatus> status;
      RootReach reach;
      if (auto key = normalize_db_path(summary.root_path)) reach.key = std::move(*key);
      for (const WatchRoot& root : stored) {
        if (!root.enabled && root.id != summary.watch_root_id) continue;
        reach.roots.push_back(root);
        reach.roots.back().enabled = true;
      }
      if (!summary.issues.empty() && summary.counters.entries_emitted == 0) {
        // Nothing read at all: only a root unreadable from its top says
        // something about all its items.
        switch (summary.issues.front().kind) {
          case WalkIssueKind::PermissionDenied: status = ItemStatus::PermissionDenied; break;
          case WalkIssueKind::NotFound:
            status = volume_root_exists(summary.root_path, disk.mounts) ? ItemStatus::Missing
                                                                        : ItemStatus::VolumeOffline;
            break;
          case WalkIssueKind::InvalidInput:
          case WalkIssueKind::Other: continue;
        }
      } else {
        // A walk with issues still proves what it saw, and each unseen item's
        // own path answers for it; only what lies behind an entry the walk
        // could not read is left alone. An entry found gone is not such a
        // one: its path is looked at again like any other.
        for (const WalkIssue& issue : summary.issues) {
          if (issue.kind == WalkIssueKind::NotFound) continue;
          if (auto key = normalize_db_path(issue.path)) reach.unreached.push_back(std::move(*key));
        }
      }
      auto seen = seen_by_root.find(summary.watch_root_id);
      const std::vector<std::int64_t>& ids = seen == seen_by_root.end() ? none : seen->second;
      // Unseen items are examined on disk, so a failed batch write (nothing
      // seen) or a skipped subtree leaves the items that are still there alone.
      const std::vector<std::int64_t> changed =
          KV_TRY(reconcile_root_items(db, summary.watch_root_id, ids, status, disk, reach));
      affected.insert(changed.begin(), changed.end());
    }
    return std::vector<std::int64_t>(affected.begin(), affected.end());
  });
}

Result<db::queries::BatchOutcome> apply_scan_batch(state::AppState& state, const CandidateSource& candidates) {
  return state.library.with_unlocked_connection([&](db::LibraryDatabase& db) -> Result<db::queries::BatchOutcome> {
    if (candidates.size() == 0) return db::queries::BatchOutcome{};
    db::queries::BatchContext context;
    context.still_there = [](const std::string& path, std::string_view key) { return holds_identity(path, key); };
    return db::queries::apply_scan_batch(db, candidates, context);
  });
}

Result<db::queries::BatchOutcome> apply_scan_batch(state::AppState& state, std::span<const ScanCandidate> candidates) {
  return apply_scan_batch(state, CandidateSpan(candidates));
}

Result<db::folders::FolderAssignmentResult> assign_imported_items(state::AppState& state, std::int64_t folder_id,
                                                                  std::span<const std::int64_t> item_ids) {
  return state.library.with_unlocked_connection(
      [&](db::LibraryDatabase& db) -> Result<db::folders::FolderAssignmentResult> {
        return db::folders::assign_items_to_folder(db, item_ids, folder_id);
      });
}

}  // namespace korvane::watcher
