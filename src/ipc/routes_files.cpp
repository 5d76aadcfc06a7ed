// Rows of the item file actions and thumbnails.
#include "commands/items.h"
#include "ipc/command_table.h"

namespace korvane::ipc {

// The two Sync rows answer in order with the other synchronous commands. The Async rows do not, so
// a get_item sent right after refresh_items may run before the refresh is finished.
void register_file_commands(CommandTable& table, app::AppHandle& app) {
  table["get_item"] = {Runs::Sync, with_input<ItemIdInput>(
                                       [](const ItemIdInput& input, app::AppHandle& a) {
                                         // The command takes the state first and the input second,
                                         // while with_input passes the input and then the handle;
                                         // the lambda reorders them.
                                         return commands::get_item(a.state, input);
                                       },
                                       app)};
  table["copy_path_payload"] = {Runs::Sync, with_input<ItemIdInput>(
                                                [](const ItemIdInput& input, app::AppHandle& a) {
                                                  return commands::copy_path_payload(a.state, input);
                                                },
                                                app)};
  // From here on the commands take input and handle in with_input's own order, so the function
  // pointer is enough.
  table["open_item"] = {Runs::Async, with_input<ItemIdInput>(&commands::open_item, app)};
  table["reveal_item"] = {Runs::Async, with_input<ItemIdInput>(&commands::reveal_item, app)};
  table["relink_item"] = {Runs::Async, with_input<RelinkItemInput>(&commands::relink_item, app)};
  table["refresh_items"] = {Runs::Async, with_input<ItemIdsInput>(&commands::refresh_items, app)};
  table["get_item_visuals"] = {Runs::Async, with_input<ItemVisualsInput>(&commands::get_item_visuals, app)};
}

}  // namespace korvane::ipc
