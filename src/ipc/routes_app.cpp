// Rows of initialize_app and the settings commands.
#include "commands/app.h"
#include "ipc/command_table.h"

namespace korvane::ipc {

void register_app_commands(CommandTable& table, app::AppHandle& app) {
  // The front end asks for its first item page next: the watches and the
  // start-up rescan wait for that page's answer.
  table["initialize_app"] = {Runs::Sync, without_input(
                                             [](app::AppHandle& a) {
                                               return commands::initialize_app(
                                                   a, commands::BackgroundStart::AfterFirstPage);
                                             },
                                             app)};
  table["get_settings"] = {Runs::Sync, without_input(
                                           [](app::AppHandle& a) { return commands::get_settings(a.state); }, app)};
  table["update_settings"] = {Runs::Sync, with_input<UpdateSettingsInput>(&commands::update_settings, app)};
}

}  // namespace korvane::ipc
