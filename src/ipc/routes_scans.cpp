// Rows of the scan registry commands that need no guard.
#include "ipc/command_table.h"
#include "state.h"

namespace korvane::ipc {

void register_scan_commands(CommandTable& table, commands::AppHandle& app) {
  // Neither takes the library lock: both answer before initialisation and
  // while the application is locked.
  table["cancel_scan"] = {Runs::Sync, with_input<CancelScanInput>(
                                          [](const CancelScanInput& input, commands::AppHandle& a)
                                              -> Result<CancelScanResult> {
                                            KV_CHECK(state::ensure_no_nul(input.scan_id, "scanId"));
                                            const bool found = KV_TRY(a.state.request_scan_cancel(input.scan_id));
                                            return CancelScanResult{found};
                                          },
                                          app)};
  table["get_indexer_status"] = {
      Runs::Sync, without_input([](commands::AppHandle& a) { return a.state.indexer_status_snapshot(); }, app)};
}

}  // namespace korvane::ipc
