#include "commands/app.h"

#include "backup/backup_files.h"
#include "backup/leftovers.h"
#include "commands/organizer.h"
#include "commands/scans.h"
#include "db/settings_queries.h"
#include "core/error.h"
#include "platform/fs_modes.h"
#include "watcher/watcher_service.h"

namespace korvane::commands {

namespace {

// Runs on the worker pool, so that the rescan's own pool work can be awaited
// without holding the main thread; nobody waits for it.
void startup_reconcile_task(app::AppHandle app) {
  // The walk comes after the watches: a change made meanwhile reaches one.
  watcher::wait_until_watching(app.watcher);
  auto started = start_roots_rescan(app, std::nullopt);
  if (!started) emit_background_error(app.events, kStartupReconcileOperation, started.error());
}

// Runs only while unlocked. The watcher restart takes the library lock
// through its own guard; none is held here.
void start_watcher_and_rescan(app::AppHandle& app, bool rescan_on_startup, bool has_roots) {
  // With a rescan to follow, the watches of the folders under the roots are
  // finished on the notifier's thread while the window shows the library
  // (about a second on a million files); the rescan waits for them.
  const auto wait = rescan_on_startup ? watcher::WatchWait::Later : watcher::WatchWait::UntilWatching;
  if (auto restarted = watcher::restart_watcher(app.watcher, app, wait); !restarted)
    emit_background_error(app.events, kWatcherStartupOperation, restarted.error());
  // Disabled roots count here; the rescan itself refuses when none is enabled.
  if (rescan_on_startup && has_roots) app.runtime.spawn_blocking([app] { startup_reconcile_task(app); });
}

Result<state::AppStatus> start_background_work(app::AppHandle& app, state::AppStatus status, BackgroundStart start) {
  const bool rescan = status.settings.indexing.rescan_on_startup;
  bool has_roots = false;
  if (rescan) has_roots = KV_TRY(app.state.has_watch_roots());
  if (start == BackgroundStart::AfterFirstPage && rescan && has_roots) {
    app.state.background_start_owed = true;
    return status;
  }
  // A start owed by an earlier call is this one.
  app.state.background_start_owed = false;
  start_watcher_and_rescan(app, rescan, has_roots);
  return status;
}

// The library file of `data_folder`, ready to open: the folder private, and
// what an interrupted restore or an earlier run left beside it cleared,
// before the open, which would create an empty library over a missing one
// whose rollback copy still waits to be put back.
Result<std::string> ready_library_file(state::AppState& state, const std::string& data_folder) {
  if (!platform::create_private_dir(data_folder)) return io_error();
  std::string path = data_folder + "/" + std::string(kDatabaseFileName);
  KV_CHECK(backup::clear_leftovers(state, path));
  return path;
}

}  // namespace

Result<std::string> data_folder_path() {
  auto home = platform::xdg_data_home();
  if (!home) return io_error();
  return *home + "/" + std::string(kApplicationIdentifier);
}

void open_library_ahead(app::AppHandle& app) {
  app.runtime.spawn_blocking([app] {
    // The same folder and file initialize_app will name; on any failure
    // before the open it finds nothing kept and does it all itself.
    const auto folder = data_folder_path();
    if (!folder) return;
    const auto path = ready_library_file(app.state, *folder);
    if (path) app.state.library.open_ahead(*path);
  });
}

Result<state::AppStatus> initialize_app(app::AppHandle& app, BackgroundStart start) {
  const std::string folder = KV_TRY(data_folder_path());
  return initialize_app_in(app, folder, start);
}

Result<state::AppStatus> initialize_app_in(app::AppHandle& app, const std::string& data_folder,
                                           BackgroundStart start) {
  const std::string path = KV_TRY(ready_library_file(app.state, data_folder));
  // Takes the open begun ahead of this call, if any (open_library_ahead).
  auto initialized = app.state.library.initialize(path);
  if (!initialized) {
    // The error screen names the file refused and where its backups are.
    return std::move(initialized)
        .error()
        .with_detail_text("databasePath", path)
        .with_detail_text("backupsFolder", data_folder + "/" + std::string(backup::kBackupsFolder));
  }
  const state::InitializeOutcome opened = *initialized;
  settle_unfinished_organization(app);
  const bool password = KV_TRY(app.state.library.is_password_set());
  const bool locked = KV_TRY(app.state.library.is_locked());
  state::AppStatus status = KV_TRY(app.state.app_status(opened.is_first_run, password, locked, opened.status));
  if (locked) return status;
  return start_background_work(app, std::move(status), start);
}

void start_owed_background_work(app::AppHandle& app) {
  if (!app.state.background_start_owed.exchange(false)) return;
  app.runtime.spawn_blocking([app]() mutable {
    if (!app.state.library.is_unlocked()) return;
    // Owed only with the rescan at start-up and a root; a setting changed
    // since restarted the watcher itself, and the rescan reads the roots anew.
    start_watcher_and_rescan(app, true, true);
  });
}

Result<Settings> get_settings(state::AppState& state) {
  auto read = state.library.with_unlocked_reader(
      [](db::LibraryDatabase& library) { return db::queries::get_settings(library); });
  if (read || read.error().code != ErrorCode::AppNotInitialized) return read;
  // A library its open refused: the error screen still speaks the user's
  // language and theme.
  auto refused = state.library.file_path();
  if (!refused) return read;
  return db::queries::settings_of_file(*refused);
}

Result<Settings> update_settings(const UpdateSettingsInput& input, app::AppHandle& app) {
  Settings settings = KV_TRY(app.state.library.with_unlocked_connection(
      [&](db::LibraryDatabase& library) { return db::queries::update_settings(library, input); }));
  // The library lock is released: the restart takes it again itself.
  if (input.indexing) {
    if (auto restarted = watcher::restart_watcher(app.watcher, app); !restarted)
      emit_background_error(app.events, kWatcherSettingsOperation, restarted.error());
  }
  return settings;
}

}  // namespace korvane::commands
