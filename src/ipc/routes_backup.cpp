// Rows of the password lock, backups and maintenance.
#include "ipc/command_table.h"

namespace korvane::ipc {

void register_lock_and_backup_commands(CommandTable&, commands::AppHandle&) {}

}  // namespace korvane::ipc
