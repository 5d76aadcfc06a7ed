// The commands folder: the bodies of the front end's commands, over the domain folders.
//
// initialize_app, the front end's first command and the only one that opens
// the library, with the background work it brings up once the application
// is unlocked; and the two settings commands.
#pragma once

#include <string>
#include <string_view>

#include "app/app_init.h"
#include "app/app_handle.h"
#include "core/result.h"
#include "records/settings.h"

namespace korvane::commands {

// Names the per-user data folder; the package identifier of the build.
inline constexpr std::string_view kApplicationIdentifier = "dev.korvane.desktop";
inline constexpr std::string_view kDatabaseFileName = "korvane.sqlite3";

// Background operations reported by these commands.
inline constexpr std::string_view kWatcherStartupOperation = "watcher-startup";
inline constexpr std::string_view kStartupReconcileOperation = "startup-reconcile";
inline constexpr std::string_view kWatcherSettingsOperation = "watcher-settings";

// The data folder below the per-user data home.
Result<std::string> data_folder_path();

// When initialize_app brings up the watcher and the start-up rescan. The
// window asks for its first item page right after the command: setting up
// the watches of a large tree and the rescan's walk then share the machine
// with that page and its first paint, so the front end's route leaves them
// for after the first page is answered. Only with rescanOnStartup and a root:
// the rescan walks once every folder is watched, so a change made during the
// wait is still seen; without it the watches are set up before the answer,
// as a change made after it must reach them.
enum class BackgroundStart { Now, AfterFirstPage };

// Creates the data folder (owner-only) and opens the library in it on the
// first successful call; later calls keep it and report isFirstRun false.
// Unlocked, it then restarts the watcher and, with rescanOnStartup, starts a
// rescan of every root in the background (see BackgroundStart).
Result<state::AppStatus> initialize_app(app::AppHandle& app, BackgroundStart start = BackgroundStart::Now);
// The same with the data folder given (tests, the harness).
Result<state::AppStatus> initialize_app_in(app::AppHandle& app, const std::string& data_folder,
                                           BackgroundStart start = BackgroundStart::Now);

// Begins, on the worker pool, the open the first initialize_app makes (the
// data folder, the leftovers of an interrupted restore, then the library's
// open with its checks), so that it runs while the window and its page
// start; initialize_app then takes its answer or its refusal, waiting for
// it if it still runs. Nothing is installed before that: until then every
// command answers as before any open, and a password still guards all.
void open_library_ahead(app::AppHandle& app);

// Brings up, on the worker pool, what initialize_app left for after the
// first item page, if anything; the route of query_items calls it once the
// page is read. Nothing starts while the application is locked: the
// unlock's own initialize_app owes it again.
void start_owed_background_work(app::AppHandle& app);

Result<Settings> get_settings(state::AppState& state);

// Writes the patch; a patch that carries an indexing part, even an empty
// one, then re-applies the watcher, whose failure is a background error.
Result<Settings> update_settings(const UpdateSettingsInput& input, app::AppHandle& app);

}  // namespace korvane::commands
