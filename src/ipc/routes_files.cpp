// Rows of the item file actions and thumbnails.
#include "ipc/command_table.h"

namespace korvane::ipc {

void register_file_commands(CommandTable&, commands::AppHandle&) {}

}  // namespace korvane::ipc
