// Rows of the scan and watch-root commands.
#include "commands/scans.h"
#include "commands/watch_roots.h"
#include "ipc/command_table.h"
#include "app/state.h"

namespace korvane::ipc {

// Fills the rows for scans, indexer status and watch roots. Of these, add_folder and rescan_roots
// are Runs::Async; the others are Runs::Sync. Rows with a typed input go through with_input, those
// without one through without_input.
void register_scan_commands(CommandTable& table, app::AppHandle& app) {
  // Neither takes the library lock: both answer before initialisation and
  // while the application is locked.
  table["cancel_scan"] = {Runs::Sync, with_input<CancelScanInput>(
                                          [](const CancelScanInput& input, app::AppHandle& a)
                                              -> Result<CancelScanResult> {
                                            // The id is checked before the state sees it, so one
                                            // holding a NUL character ends the call here.
                                            KV_CHECK(state::ensure_no_nul(input.scan_id, "scanId"));
                                            // The flag goes back to the caller as the result, so a
                                            // false answer is still a successful call, distinct
                                            // from an error.
                                            const bool found = KV_TRY(a.state.request_scan_cancel(input.scan_id));
                                            return CancelScanResult{found};
                                          },
                                          app)};
  table["get_indexer_status"] = {
      Runs::Sync, without_input([](app::AppHandle& a) { return a.state.indexer_status_snapshot(); }, app)};

  // From here on the commands:: functions are handed over directly, without a lambda around them.
  table["add_files"] = {Runs::Sync, with_input<AddFilesInput>(&commands::add_files, app)};
  table["add_folder"] = {Runs::Async, with_input<AddFolderInput>(&commands::add_folder, app)};
  table["rescan_roots"] = {Runs::Async, with_input<RescanRootsInput>(&commands::rescan_roots, app)};

  table["add_watch_root"] = {Runs::Sync, with_input<AddWatchRootInput>(&commands::add_watch_root, app)};
  table["remove_watch_root"] = {Runs::Sync, with_input<RemoveWatchRootInput>(&commands::remove_watch_root, app)};
  table["list_watch_roots"] = {Runs::Sync, without_input(&commands::list_watch_roots, app)};
}

}  // namespace korvane::ipc
