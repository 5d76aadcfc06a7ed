// Rows of initialize_app and the settings commands.
#include "ipc/command_table.h"

namespace korvane::ipc {

void register_app_commands(CommandTable&, commands::AppHandle&) {}

}  // namespace korvane::ipc
