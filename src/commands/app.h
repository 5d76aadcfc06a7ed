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

// Creates the data folder (owner-only) and opens the library in it on the
// first successful call; later calls keep it and report isFirstRun false.
// Unlocked, it then restarts the watcher and, with rescanOnStartup, starts a
// rescan of every root in the background.
Result<state::AppStatus> initialize_app(app::AppHandle& app);
// The same with the data folder given (tests, the harness).
Result<state::AppStatus> initialize_app_in(app::AppHandle& app, const std::string& data_folder);

Result<Settings> get_settings(state::AppState& state);

// Writes the patch; a patch that carries an indexing part, even an empty
// one, then re-applies the watcher, whose failure is a background error.
Result<Settings> update_settings(const UpdateSettingsInput& input, app::AppHandle& app);

}  // namespace korvane::commands
