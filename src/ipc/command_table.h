// The command table and the small adapters that turn a command body into a
// route: decode `input` strictly, run the body, encode the answer.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "core/error.h"
#include "ipc/decode.h"
#include "ipc/handler.h"
#include "ipc/outputs.h"
#include "core/result.h"

namespace korvane::ipc {

enum class Runs { Sync, Async };

// A route gets the command's name and the whole argument object's text.
using Route = std::function<Answer(std::string_view command, std::string_view args_json)>;

struct CommandEntry {
  Runs runs = Runs::Sync;
  Route route;
};

using CommandTable = std::map<std::string, CommandEntry, std::less<>>;

// The rejection value of a failed body: the AppError's value form.
Answer error_answer(const AppError& error);
// The shell's own refusal for an argument that could not be built.
Answer invalid_input_answer(std::string_view command, const InputError& error);

template <class T>
Answer answer_of(const Result<T>& result) {
  if (!result) return error_answer(result.error());
  if constexpr (std::is_void_v<T>) {
    return Answer{true, "null"};
  } else {
    return Answer{true, to_json_text(*result)};
  }
}

// A body that takes the decoded input record and the application.
template <class Input, class Body>
Route with_input(Body body, app::AppHandle& app) {
  return [body, &app](std::string_view command, std::string_view args) -> Answer {
    auto input = decode_input_argument<Input>(args);
    if (!input) return invalid_input_answer(command, input.error());
    return answer_of(body(*input, app));
  };
}

// A body that takes only the application (its input, if any, is ignored).
template <class Body>
Route without_input(Body body, app::AppHandle& app) {
  return [body, &app](std::string_view, std::string_view) -> Answer { return answer_of(body(app)); };
}

// Each subsystem adds its rows.
void register_app_commands(CommandTable& table, app::AppHandle& app);       // routes_app.cpp
void register_library_commands(CommandTable& table, app::AppHandle& app);   // routes_library.cpp
void register_scan_commands(CommandTable& table, app::AppHandle& app);      // routes_scans.cpp
void register_file_commands(CommandTable& table, app::AppHandle& app);      // routes_files.cpp
void register_organizer_commands(CommandTable& table, app::AppHandle& app); // routes_organizer.cpp
void register_lock_and_backup_commands(CommandTable& table, app::AppHandle& app);  // routes_backup.cpp

}  // namespace korvane::ipc

namespace korvane::ipc {
// Every subsystem's rows together: the product's table.
CommandTable build_command_table(app::AppHandle& app);
// A dispatcher over a given table (tests route their own bodies through it).
std::unique_ptr<CommandHandler> make_dispatcher_from_table(app::AppHandle& app, CommandTable table);
}  // namespace korvane::ipc
