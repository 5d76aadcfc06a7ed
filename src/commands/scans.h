// The commands that start scans: `add_files` indexes picked or dropped files,
// `add_folder` makes a folder a watch root and scans it, `rescan_roots` scans
// roots again. Each checks its input, registers the scan, hands it to the
// scan engine and answers the scan id at once; the scan reports by events.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "records/inputs.h"
#include "records/outputs.h"
#include "core/result.h"
#include "app/state.h"
#include "watcher/scan_engine.h"
#include "watcher/watch_roots.h"

namespace korvane::commands {

namespace messages {
inline constexpr std::string_view kNoFileSelected = "Sélectionne au moins un fichier à ajouter.";
inline constexpr std::string_view kNotPlainFolder =
    "Le chemin doit désigner un dossier ordinaire, pas un lien ni un reparse point.";
inline constexpr std::string_view kNoActiveRoot = "Aucune racine active n’est disponible pour ce scan.";
}  // namespace messages

// The background operation under which `add_folder` reports a failed watcher
// restart; the scan still starts.
inline constexpr std::string_view kWatchRootRefreshOperation = "watch-root-refresh";

// Synchronous (main thread): only its checks take the library lock, and the
// scan's work goes to the worker pool.
Result<records::ScanStarted> add_files(const records::AddFilesInput& input, app::AppHandle& app);

// Asynchronous: run on a pool thread; their disk and library steps run as
// further pool tasks and are awaited.
Result<records::ScanStarted> add_folder(const records::AddFolderInput& input, app::AppHandle& app);
Result<records::ScanStarted> rescan_roots(const records::RescanRootsInput& input, app::AppHandle& app);

// Rescans the named roots (every enabled root without ids); also the
// start-up rescan. Must not run on the main thread: it waits for pool tasks.
Result<records::ScanStarted> start_roots_rescan(app::AppHandle& app,
                                                const std::optional<std::vector<std::int64_t>>& ids);

// Under the full guard: the virtual folder exists (an id below 1 is refused).
Status check_target_folder(state::AppState& state, std::int64_t folder_id);

// The path normalises and names a plain folder itself, not a link to one.
Status check_folder_path(std::string_view path, platform::FileSystem& fs = platform::default_file_system());

// Under the full guard: the roots to rescan with the walk options of the
// settings.
Result<std::vector<watcher::ScanRoot>> prepare_rescan(state::AppState& state,
                                                      const std::optional<std::vector<std::int64_t>>& ids);

using watcher::scan_roots_from_watch_roots;

}  // namespace korvane::commands
