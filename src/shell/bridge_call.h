// The page's side of the bridge as data: what one message from the page asks
// for, who may send it, and the argument records of the shell operations.
// Every text here came from the page and is checked before anything acts on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace korvane::shell {

// The embedded front end's origin. A custom scheme, registered as secure and
// CORS-enabled, so the page is a secure context of its own.
inline constexpr std::string_view kAppScheme = "korvane";
inline constexpr std::string_view kAppOrigin = "korvane://app";

// The address the web view loads for an embedded path ("/index.html").
std::string app_uri(std::string_view embedded_path);

// Whether a document or navigation address belongs to the embedded front end.
// Anything else (another scheme, host, port or user part) is foreign.
bool is_app_uri(std::string_view uri);

// Why the shell will not do what a message asks; answered to the page as a
// JSON string.
struct Refusal {
  std::string text;
};

// One message: {"cmd": name, "args": text of an object}. The arguments come
// as the page wrote them, so the decoder still sees how each number was
// written (a parsed 2^64 would come back as a float).
struct BridgeCall {
  std::string command;
  nlohmann::json args;    // always an object
  std::string args_text;  // the same object as the page wrote it
};
Result<BridgeCall, Refusal> parse_bridge_call(std::string_view text);

// "plugin:NAME|OPERATION" names a shell operation, every other name an
// application command.
bool is_shell_operation(std::string_view command);

// The command whose answer the shell puts on the system clipboard itself
// before the page receives it: the web view refuses a page's own clipboard
// write once the page has awaited an answer, as the user's gesture is over.
inline constexpr std::string_view kCopyPathCommand = "copy_path_payload";

// The text of a copy-path answer ({"text": ...}); none for any other shape.
std::optional<std::string> copied_path_text(std::string_view answer_json);

// A text as the JSON string that the page's promise rejects with.
std::string json_string(std::string_view text);

// The window operations address a window by label; only `main` exists.
Result<void, Refusal> check_window_label(const nlohmann::json& args, std::string_view window_label);

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct OpenDialogRequest {
  std::string title;
  bool multiple = false;
  bool directory = false;
  std::vector<DialogFilter> filters;
  std::optional<std::string> default_path;
};

struct SaveDialogRequest {
  std::string title;
  std::vector<DialogFilter> filters;
  std::optional<std::string> default_path;
};

Result<OpenDialogRequest, Refusal> parse_open_dialog(const nlohmann::json& args);
Result<SaveDialogRequest, Refusal> parse_save_dialog(const nlohmann::json& args);

// Event names are words of [A-Za-z0-9-/:_], as the back end's and the
// shell's own are.
bool is_valid_event_name(std::string_view name);
Result<std::string, Refusal> parse_listen(const nlohmann::json& args);
struct UnlistenRequest {
  std::string event;
  std::uint64_t id = 0;
};
Result<UnlistenRequest, Refusal> parse_unlisten(const nlohmann::json& args);

// The local files of a text/uri-list drop, as absolute paths in their order.
// Remote addresses, comments and names that are not UTF-8 (the page could
// not hand them back) are left out.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

// Valid UTF-8 as it is; otherwise with each bad sequence replaced, so that a
// text can always cross into the page.
std::string valid_utf8(std::string text);

}  // namespace korvane::shell
