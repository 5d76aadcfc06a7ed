// Rows of the rangement preview and execution.
#include "ipc/command_table.h"

namespace korvane::ipc {

void register_organizer_commands(CommandTable&, commands::AppHandle&) {}

}  // namespace korvane::ipc
