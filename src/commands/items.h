// The item commands: reading one item and its path (synchronous), and the
// five that touch the disk or the desktop and may take long (asynchronous):
// open, reveal, refresh, relink and thumbnails.
//
// An asynchronous command runs on a pool thread and submits its work as a
// further pool task, which it awaits: a task that does not complete answers
// the unavailable-state error rather than leaving the front end without an
// answer. The library lock is held only for the database steps; documents
// are opened, the file manager asked and pictures rendered after it is
// released, so a slow desktop call or a large picture stops no other command.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "db/item_records.h"
#include "files/actions.h"
#include "files/thumbnails.h"
#include "records/inputs.h"
#include "records/outputs.h"
#include "core/result.h"
#include "app/state.h"

namespace korvane::commands {

inline constexpr std::size_t kMaxRefreshBatch = 10'000;
// The thousands separated by a plain space.
inline constexpr std::string_view kRefreshBatchSizeMessage =
    "Le lot à actualiser doit contenir entre 1 et 10 000 éléments.";

// Synchronous bodies, under the full guard.
Result<db::queries::ItemDetail> get_item(state::AppState& state, const records::ItemIdInput& input);
// The stored path, unchanged: nothing is read from disk, so a missing item's
// last known path is still given.
Result<records::CopyPathPayload> copy_path_payload(state::AppState& state, const records::ItemIdInput& input);

// Asynchronous bodies (the dispatcher runs them on a pool thread).
Status open_item(const records::ItemIdInput& input, app::AppHandle& app);
Status reveal_item(const records::ItemIdInput& input, app::AppHandle& app);
// Refuses 0 or more than 10,000 ids before any lock is taken.
Result<std::vector<db::queries::ItemDetail>> refresh_items(const records::ItemIdsInput& input, app::AppHandle& app);
Result<files::RelinkItemResult> relink_item(const records::RelinkItemInput& input, app::AppHandle& app);
Result<std::vector<files::ItemVisualInfo>> get_item_visuals(const records::ItemVisualsInput& input,
                                                            app::AppHandle& app);

// Submits open_or_reveal_item_blocking to the pool and awaits it.
Status run_item_shell_action(app::AppHandle& app, std::int64_t id, bool reveal, files::DiskView disk = {});

// The work items. Open and reveal refresh the item first (under the guard)
// and refuse one that is not available; the desktop call uses the path the
// refresh read, without the lock.
Status open_or_reveal_item_blocking(app::AppHandle& app, std::int64_t id, bool reveal, files::DiskView disk = {});
Result<std::vector<db::queries::ItemDetail>> refresh_items_blocking(app::AppHandle& app,
                                                                    std::span<const std::int64_t> ids,
                                                                    files::DiskView disk = {});
Result<files::RelinkItemResult> relink_item_blocking(app::AppHandle& app, std::int64_t id, const std::string& new_path,
                                                     files::DiskView disk = {});
Result<std::vector<files::ItemVisualInfo>> get_item_visuals_blocking(app::AppHandle& app,
                                                                     std::span<const std::int64_t> ids);

}  // namespace korvane::commands
