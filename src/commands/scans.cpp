/*
 * Turns a request for files, a new folder or known roots into a scan job and answers its id
 * without waiting for the scan to end. The three routes share an order: check the input, register
 * the scan with start_scan_job, fill a ScanJob and pass both to launch. The input checks come
 * before registration so that a refusal leaves nothing to end; add_folder also has steps that can
 * fail afterwards, and these call abandon_scan before they return. Walk options come from the
 * request for a new folder and from the settings for a rescan.
 */
#include "commands/scans.h"

#include <exception>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include "commands/await_blocking.h"
#include "db/folders.h"
#include "db/settings_queries.h"
#include "db/watch_roots.h"
#include "watcher/entry.h"
#include "watcher/own_folders.h"
#include "watcher/watcher_service.h"

namespace korvane::commands {

namespace {

// Ends a registered scan that never reached the engine.
void abandon_scan(state::AppState& state, const ScanHandle& handle) {
  (void)state.finish_scan(handle.scan_id, ScanEnd::Failed, 0);
}

// Takes over both the handle and the job, so a caller has nothing left to end or reuse after this
// call. On success the id given by the engine is the answer.
Result<records::ScanStarted> launch(app::AppHandle& app, ScanHandle handle, watcher::ScanJob job) {
  std::string id = KV_TRY(watcher::launch_scan(app, std::move(handle), std::move(job)));
  return records::ScanStarted{std::move(id)};
}

}  // namespace

Status check_target_folder(state::AppState& state, std::int64_t folder_id) {
  return state.library.with_unlocked_connection(
      [&](db::LibraryDatabase& db) -> Status { return db::folders::virtual_folder_exists(db, folder_id); });
}

Status check_folder_path(std::string_view path, platform::FileSystem& fs) {
  // Only the verdict is wanted: the normalised form is dropped, and the disk is asked with the
  // path as given.
  KV_CHECK(watcher::normalize_db_path(path));
  const std::string text(path);
  // Without following, the metadata describes the entry itself, so a link to a folder is seen as a
  // link and fails the kind test below.
  auto metadata = fs.metadata(text, /*follow=*/false);
  if (!metadata) return Unexpected{io_error()};
  const watcher::WalkEntry entry = watcher::entry_from_metadata(text, *metadata, /*follow=*/false);
  if (entry.kind != watcher::EntryKind::Folder) {
    return Unexpected{validation_error(messages::kNotPlainFolder).with_detail_text("field", "path")};
  }
  return {};
}

Result<std::vector<watcher::ScanRoot>> prepare_rescan(state::AppState& state,
                                                      const std::optional<std::vector<std::int64_t>>& ids) {
  return state.library.with_unlocked_connection([&](db::LibraryDatabase& db) -> Result<std::vector<watcher::ScanRoot>> {
    // Settings and roots are read in one turn under the guard, so the walk options and the roots
    // belong to the same state of the library.
    const Settings settings = KV_TRY(db::queries::get_settings(db));
    std::vector<watcher::WatchRoot> roots = KV_TRY(db::queries::resolve_watch_roots(db, ids));
    const IndexingSettings& indexing = settings.indexing;
    return scan_roots_from_watch_roots(std::move(roots), indexing.include_hidden_files,
                                       indexing.include_system_files, indexing.follow_reparse_points);
  });
}

Result<records::ScanStarted> add_files(const records::AddFilesInput& input, app::AppHandle& app) {
  if (input.paths.empty()) {
    return Unexpected{validation_error(messages::kNoFileSelected).with_detail_text("field", "paths")};
  }
  std::set<std::string> keys;
  for (const std::string& path : input.paths) {
    KV_CHECK(state::ensure_no_nul(path, "paths"));
    // Two spellings with the same normalised form leave one key, while `job.paths` keeps both
    // entries. One path that fails to normalise refuses the whole request.
    keys.insert(KV_TRY(watcher::normalize_db_path(path)));
  }
  if (input.virtual_folder_id) KV_CHECK(check_target_folder(app.state, *input.virtual_folder_id));
  ScanHandle handle = KV_TRY(state::start_scan_job(app.state));
  watcher::ScanJob job;
  job.source = watcher::ScanSource::Files;
  job.requested_keys = std::move(keys);
  job.paths = input.paths;
  job.target_folder = input.virtual_folder_id;
  return launch(app, std::move(handle), std::move(job));
}

Result<records::ScanStarted> add_folder(const records::AddFolderInput& input, app::AppHandle& app) {
  KV_CHECK(state::ensure_no_nul(input.path, "path"));
  if (input.virtual_folder_id) KV_CHECK(check_target_folder(app.state, *input.virtual_folder_id));
  // These checks finish before a scan is registered or a root recorded, so an unsuitable folder
  // changes neither.
  KV_CHECK(await_blocking(app.runtime, [&input, &app]() -> Status {
    KV_CHECK(check_folder_path(input.path));
    // A value here means refusal: it holds the error to answer, and an empty one lets the folder
    // through.
    if (auto refused = watcher::refuse_as_root(input.path, watcher::own_folders(app.state))) return *refused;
    return {};
  }));

  // From here on a scan is registered: every failure must end it.
  ScanHandle handle = KV_TRY(state::start_scan_job(app.state));
  // Kept as a result rather than unwrapped with KV_TRY, whose early return would skip abandon_scan
  // and leave the scan registered.
  auto root = await_blocking(app.runtime, [&input, &app] {
    return watcher::ensure_watch_root(app.state, input.path, input.recursive);
  });
  if (!root) {
    abandon_scan(app.state, handle);
    return Unexpected{std::move(root).error()};
  }
  // No lock of ours is held here: the watcher takes its own, then the library's.
  if (auto restarted = watcher::restart_watcher(app.watcher, app); !restarted) {
    // Reported but not returned: the root has already been ensured, and the scan goes ahead
    // without the restart.
    emit_background_error(app.events, kWatchRootRefreshOperation, restarted.error());
  }
  // The key is made from the path of the ensured root, the same path the job walks, and not from
  // the text in the request.
  auto key = watcher::normalize_db_path(root->path);
  if (!key) {
    abandon_scan(app.state, handle);
    return Unexpected{std::move(key).error()};
  }

  watcher::ScanJob job;
  job.source = watcher::ScanSource::Roots;
  job.requested_keys.insert(std::move(*key));
  // The values are positional, so they must follow the field order of ScanRoot; swapping two of
  // the flags would still compile.
  job.roots.push_back(watcher::ScanRoot{root->path, watcher::kScanBatchSize, input.recursive, true,
                                        input.include_hidden_files, input.include_system_files,
                                        input.follow_reparse_points, root->id});
  job.target_folder = input.virtual_folder_id;
  return launch(app, std::move(handle), std::move(job));
}

Result<records::ScanStarted> rescan_roots(const records::RescanRootsInput& input, app::AppHandle& app) {
  return start_roots_rescan(app, input.watch_root_ids);
}

Result<records::ScanStarted> start_roots_rescan(app::AppHandle& app,
                                                const std::optional<std::vector<std::int64_t>>& ids) {
  std::vector<watcher::ScanRoot> roots =
      KV_TRY(await_blocking(app.runtime, [&app, &ids] { return prepare_rescan(app.state, ids); }));
  // Having no root to walk is an error, not an empty scan, and is found before a scan is
  // registered.
  if (roots.empty()) return Unexpected{validation_error(messages::kNoActiveRoot)};
  ScanHandle handle = KV_TRY(state::start_scan_job(app.state));
  watcher::ScanJob job;
  job.source = watcher::ScanSource::Roots;
  // Unlike in add_folder, the requested keys and the target folder keep their defaults, as a
  // rescan request carries neither.
  job.roots = std::move(roots);
  return launch(app, std::move(handle), std::move(job));
}

}  // namespace korvane::commands
