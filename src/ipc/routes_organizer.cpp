// Rows of the rangement preview and execution.
#include "commands/organizer.h"
#include "ipc/command_table.h"

namespace korvane::ipc {

// Registers two rows, both Runs::Async. Each lambda captures nothing and works on the handle it
// receives as its second argument; it passes its typed input on unchanged, so checks on that input
// belong in the commands:: functions, not here.
void register_organizer_commands(CommandTable& table, app::AppHandle& app) {
  table["preview_organization"] = {
      Runs::Async, with_input<PreviewOrganizationInput>(
                       [](const PreviewOrganizationInput& input, app::AppHandle& a) {
                         return commands::preview_organization(input, a);
                       },
                       app)};
  table["execute_organization"] = {
      Runs::Async, with_input<ExecuteOrganizationInput>(
                       [](const ExecuteOrganizationInput& input, app::AppHandle& a) {
                         return commands::execute_organization(input, a);
                       },
                       app)};
}

}  // namespace korvane::ipc
