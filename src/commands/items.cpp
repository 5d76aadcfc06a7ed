/*
 * Reads single items, and runs the slower item work that touches the disk or the desktop. The two
 * plain reads go straight to the library through a reader; the others wrap a `_blocking` body in a
 * pool task and wait for its result. Open and reveal share one path and differ only in a flag.
 * Several of the wrappers' lambdas borrow the caller's input, which relies on await_blocking not
 * returning before the task is done.
 */
#include "commands/items.h"

#include <type_traits>
#include <utility>

#include "commands/await_blocking.h"
#include "db/items.h"

namespace korvane::commands {

namespace {

using db::queries::ItemDetail;
using db::queries::ItemStatus;

}  // namespace

Result<ItemDetail> get_item(state::AppState& state, const records::ItemIdInput& input) {
  return state.library.with_unlocked_reader(
      [&](db::LibraryDatabase& library) { return db::queries::get_item_detail(library, input.item_id); });
}

Result<records::CopyPathPayload> copy_path_payload(state::AppState& state, const records::ItemIdInput& input) {
  return state.library.with_unlocked_reader([&](db::LibraryDatabase& library) -> Result<records::CopyPathPayload> {
    // An error from the lookup is returned as it is, and no payload is built.
    db::queries::ActionItem item = KV_TRY(db::queries::load_item_for_action(library, input.item_id));
    return records::CopyPathPayload{std::move(item.path)};
  });
}

Status open_or_reveal_item_blocking(app::AppHandle& app, std::int64_t id, bool reveal, files::DiskView disk) {
  // The refresh comes first so that the decision below rests on the item's present state on disk
  // rather than on the status last stored.
  const ItemDetail item = KV_TRY(files::refresh_item(app.state, id, disk));
  // The lock is released here: the status written by the refresh stays
  // whatever the answer, and the desktop call holds nothing.
  switch (item.status) {
    case ItemStatus::Missing:
      return new_app_error(ErrorCode::ItemMissing, files::messages::kItemMissing, true);
    case ItemStatus::VolumeOffline:
      return new_app_error(ErrorCode::VolumeOffline, files::messages::kVolumeOffline, true);
    case ItemStatus::PermissionDenied:
      return new_app_error(ErrorCode::PermissionDenied, files::messages::kPermissionDenied, true);
    case ItemStatus::Available:
      // Of the statuses listed, only this one reaches the desktop call. The switch has no default,
      // so a new status without its own case would also drop through to it.
      break;
  }
  return files::open_or_reveal_item(app.launcher, item.display_path, reveal);
}

Status run_item_shell_action(app::AppHandle& app, std::int64_t id, bool reveal, files::DiskView disk) {
  // `id`, `reveal` and `disk` are copied into the task; `app` is borrowed and has to outlive it.
  return await_blocking(app.runtime,
                         [&app, id, reveal, disk] { return open_or_reveal_item_blocking(app, id, reveal, disk); });
}

Status open_item(const records::ItemIdInput& input, app::AppHandle& app) {
  return run_item_shell_action(app, input.item_id, /*reveal=*/false);
}

Status reveal_item(const records::ItemIdInput& input, app::AppHandle& app) {
  return run_item_shell_action(app, input.item_id, /*reveal=*/true);
}

Result<std::vector<ItemDetail>> refresh_items_blocking(app::AppHandle& app, std::span<const std::int64_t> ids,
                                                       files::DiskView disk) {
  return files::refresh_items(app.state, ids, disk);
}

Result<std::vector<ItemDetail>> refresh_items(const records::ItemIdsInput& input, app::AppHandle& app) {
  // The limit is inclusive: 10,000 ids pass and 10,001 are refused, repeats included, since the
  // length of the list is what counts. The refusal comes before a pool task is submitted.
  if (input.item_ids.empty() || input.item_ids.size() > kMaxRefreshBatch) {
    return validation_error(kRefreshBatchSizeMessage).with_detail_text("field", "itemIds");
  }
  return await_blocking(app.runtime, [&app, &input] { return refresh_items_blocking(app, input.item_ids); });
}

Result<files::RelinkItemResult> relink_item_blocking(app::AppHandle& app, std::int64_t id, const std::string& new_path,
                                                     files::DiskView disk) {
  return files::relink_item(app.state, id, new_path, disk);
}

Result<files::RelinkItemResult> relink_item(const records::RelinkItemInput& input, app::AppHandle& app) {
  return await_blocking(app.runtime,
                         [&app, &input] { return relink_item_blocking(app, input.item_id, input.new_path); });
}

Result<std::vector<files::ItemVisualInfo>> get_item_visuals_blocking(app::AppHandle& app,
                                                                     std::span<const std::int64_t> ids) {
  // The targets are loaded under the lock and kept in this local, so the rendering step is given
  // no access to the library state.
  const std::vector<files::VisualTarget> targets = KV_TRY(files::load_visual_targets_locked(app.state, ids));
  // Rendering reads the files and holds no lock, so batches render side by
  // side on their pool threads, and the pictures of one batch on several.
  return files::render_item_visuals(targets, app.runtime, files::default_visual_workers());
}

Result<std::vector<files::ItemVisualInfo>> get_item_visuals(const records::ItemVisualsInput& input,
                                                            app::AppHandle& app) {
  return await_blocking(app.runtime, [&app, &input] { return get_item_visuals_blocking(app, input.item_ids); });
}

}  // namespace korvane::commands
