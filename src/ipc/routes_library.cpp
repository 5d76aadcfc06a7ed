// Rows of the library commands: tags, items, favourites, virtual folders.
#include "commands/app.h"
#include "commands/library.h"
#include "ipc/command_table.h"

namespace korvane::ipc {

namespace {

// Adapts a command taking state and input to the input and handle that with_input passes. Input is
// deduced from the function pointer, so the record that gets decoded always matches the command's
// parameter. The pointer is captured by value because the route is used after this function has
// returned.
template <class Input, class R>
Route state_body(R (*body)(state::AppState&, const Input&), app::AppHandle& app) {
  return with_input<Input>([body](const Input& input, app::AppHandle& a) { return body(a.state, input); }, app);
}

template <class R>
Route state_only(R (*body)(state::AppState&), app::AppHandle& app) {
  return without_input([body](app::AppHandle& a) { return body(a.state); }, app);
}

}  // namespace

// Every row here is Sync, so a list_tags sent after a create_tag runs once the creation has
// returned.
void register_library_commands(CommandTable& table, app::AppHandle& app) {
  using namespace commands;
  table["list_tags"] = {Runs::Sync, state_only(&list_tags, app)};
  table["create_tag"] = {Runs::Sync, state_body(&create_tag, app)};
  table["update_tag"] = {Runs::Sync, state_body(&update_tag, app)};
  table["delete_tag"] = {Runs::Sync, state_body(&delete_tag, app)};
  table["assign_tags"] = {Runs::Sync, state_body(&assign_tags, app)};
  table["remove_tags"] = {Runs::Sync, state_body(&remove_tags, app)};
  // Written out instead of using state_body because the body needs the whole handle, not only the
  // state.
  table["query_items"] = {Runs::Sync, with_input<records::QueryItemsInput>(
                                          [](const records::QueryItemsInput& input, app::AppHandle& a) {
                                            // The result is kept in a variable so that the
                                            // background start can follow the read and still come
                                            // before the return. It is not checked, so a failed
                                            // query reaches the start too, as does each later
                                            // query.
                                            auto page = query_items(a.state, input);
                                            // The page is read: what initialize_app left for after it starts.
                                            start_owed_background_work(a);
                                            return page;
                                          },
                                          app)};
  table["get_library_stats"] = {Runs::Sync, state_only(&get_library_stats, app)};
  table["set_items_favorite"] = {Runs::Sync, state_body(&set_items_favorite, app)};
  table["remove_items_from_library"] = {Runs::Sync, state_body(&remove_items_from_library, app)};
  table["list_virtual_folders"] = {Runs::Sync, state_only(&list_virtual_folders, app)};
  table["create_virtual_folder"] = {Runs::Sync, state_body(&create_virtual_folder, app)};
  table["update_virtual_folder"] = {Runs::Sync, state_body(&update_virtual_folder, app)};
  table["delete_virtual_folder"] = {Runs::Sync, state_body(&delete_virtual_folder, app)};
  table["assign_items_to_virtual_folder"] = {Runs::Sync, state_body(&assign_items_to_virtual_folder, app)};
}

}  // namespace korvane::ipc
