/*
 * Looks up a command name in the table and runs that row's route away from the calling thread: on
 * the serial queue for Sync rows, on the runtime's worker pool for the others. Both paths go
 * through run, which turns an exception from a route into an error answer. The factories complete
 * the table before the dispatcher takes it over, and no row is added or removed afterwards.
 */
#include "ipc/dispatcher.h"

#include <exception>
#include <utility>

#include "ipc/command_table.h"
#include "app/runtime.h"

namespace korvane::ipc {

Answer error_answer(const AppError& error) {
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the default
  // handler would throw. That matters because run calls this from its catch block, where a new
  // exception would escape.
  return Answer{false, app_error_to_json(error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

Answer invalid_input_answer(std::string_view command, const InputError& error) {
  std::string text = "invalid args `input` for command `" + std::string(command) + "`: ";
  // A get_item call without input ends in "command get_item missing required key input".
  text += error.fault == InputFault::kMissing
              ? "command " + std::string(command) + " missing required key input"
              : error.message;
  return Answer{false, json_quote(text)};
}

namespace {

class Dispatcher final : public CommandHandler {
 public:
  Dispatcher(app::AppHandle& app, CommandTable table) : app_(app), table_(std::move(table)) {}

  bool invoke(std::string_view command, std::string_view args_json, Reply reply) override {
    auto it = table_.find(command);
    if (it == table_.end()) return false;
    const CommandEntry& entry = it->second;
    if (entry.runs == Runs::Sync) {
      // Name and arguments are copied, since the views may be gone when the queue reaches this
      // task.
      commands_.post([&entry, name = std::string(command), args = std::string(args_json), reply = std::move(reply)] {
        reply(run(entry, name, args));
      });
      return true;
    }
    app_.runtime.spawn_blocking(
        [this, &entry, name = std::string(command), args = std::string(args_json), reply = std::move(reply)] {
          reply(run(entry, name, args));
        });
    return true;
  }

 private:
  // A body that throws has not completed: its answer is the generic
  // unavailable-state error and the dispatcher goes on serving.
  static Answer run(const CommandEntry& entry, std::string_view command, std::string_view args) {
    try {
      return entry.route(command, args);
    } catch (...) {
      return error_answer(poisoned_lock_error());
    }
  }

  app::AppHandle& app_;
  CommandTable table_;
  // Last, so that it is drained and joined while the table still stands.
  SerialQueue commands_;
};

}  // namespace

CommandTable build_command_table(app::AppHandle& app) {
  CommandTable table;
  register_app_commands(table, app);
  register_library_commands(table, app);
  register_scan_commands(table, app);
  register_file_commands(table, app);
  register_organizer_commands(table, app);
  register_lock_and_backup_commands(table, app);
  return table;
}

std::unique_ptr<CommandHandler> make_dispatcher(app::AppHandle& app) {
  return std::make_unique<Dispatcher>(app, build_command_table(app));
}

std::unique_ptr<CommandHandler> make_dispatcher_from_table(app::AppHandle& app, CommandTable table) {
  return std::make_unique<Dispatcher>(app, std::move(table));
}

}  // namespace korvane::ipc
