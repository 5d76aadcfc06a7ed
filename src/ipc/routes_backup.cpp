// Rows of the password lock, backups and maintenance.
#include "app/app_context.h"
#include "commands/auth.h"
#include "commands/backup.h"
#include "db/work_progress.h"
#include "ipc/command_table.h"

namespace korvane::ipc {

// Each row is set by assignment under its command name, so a name that another register function
// also uses keeps only the row assigned last, with no error. Of these commands only lock_app is
// Sync; the others have no fixed order among themselves, and a caller that needs one must wait for
// the earlier answer.
void register_lock_and_backup_commands(CommandTable& table, app::AppHandle& app) {
  using namespace commands;
  // As a Sync row this takes its turn on the command thread: synchronous commands that came before
  // it finish first, and later ones start after it has returned.
  table["lock_app"] = {Runs::Sync, without_input([](app::AppHandle& a) { return lock_app(a); }, app)};
  // On the pool a slow unlock does not hold up the synchronous commands. One sent right after it
  // may run before the unlock is done, so a caller that needs the unlocked state waits for the
  // answer.
  table["unlock_app"] = {Runs::Async, with_input<UnlockAppInput>(
                                          [](const UnlockAppInput& input, app::AppHandle& a) {
                                            return unlock_app_blocking(input, a);
                                          },
                                          app)};
  table["set_app_password"] = {Runs::Async, with_input<SetPasswordInput>(
                                                [](const SetPasswordInput& input, app::AppHandle& a) {
                                                  return set_app_password_blocking(input, a);
                                                },
                                                app)};
  table["remove_app_password"] = {Runs::Async, with_input<RemovePasswordInput>(
                                                   [](const RemovePasswordInput& input, app::AppHandle& a) {
                                                     return remove_app_password_blocking(input, a);
                                                   },
                                                   app)};
  table["create_backup"] = {Runs::Async, with_input<CreateBackupInput>(&create_backup_blocking, app)};
  table["restore_backup"] = {Runs::Async, with_input<RestoreBackupInput>(
                                              [](const RestoreBackupInput& input, app::AppHandle& a) {
                                                return restore_backup_blocking(input, a);
                                              },
                                              app)};
  // On the worker pool, lock-free: it answers while the open of
  // initialize_app, or a restore, holds the library lock.
  table["get_library_work_progress"] = {
      Runs::Async, without_input([](app::AppHandle&) { return Result<db::WorkProgress>(db::read_work_progress()); }, app)};
  table["recover_library"] = {Runs::Async,
                              without_input([](app::AppHandle& a) { return recover_library_blocking(a); }, app)};
  table["rebuild_index"] = {Runs::Async,
                            without_input([](app::AppHandle& a) { return rebuild_index_blocking(a); }, app)};
  table["open_data_directory"] = {
      Runs::Async, without_input([](app::AppHandle& a) { return open_data_directory_blocking(a); }, app)};
  // The address is a constant supplied here and is not read from the arguments.
  table["open_repository"] = {
      Runs::Async, without_input([](app::AppHandle& a) { return open_repository_blocking(a, kRepositoryUrl); }, app)};
}

}  // namespace korvane::ipc
