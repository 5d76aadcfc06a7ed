/*
 * Checks and decodes what the page sends to the shell, and builds the texts and addresses that go
 * with it. A message first passes parse_bridge_call, which yields a command name and an arguments
 * object; the parsers for dialogs, listeners and window labels then read that object. They look
 * members up directly, so they count on it being an object. A malformed message comes back as a
 * Refusal with a readable text, and KV_TRY passes the first one up. No state is kept between
 * calls.
 */
#include "shell/bridge_call.h"

#include <glib.h>

#include <algorithm>

namespace korvane::shell {

namespace {

using nlohmann::json;

// Absent, null and "" all give an empty text, so the caller cannot tell them apart. Another type
// is refused, not converted.
Result<std::string, Refusal> optional_text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Unexpected{Refusal{std::string(key) + " must be a text"}};
  return it->get<std::string>();
}

// Only a JSON boolean counts: 1 and "true" are refused, while absent and null mean false.
Result<bool, Refusal> optional_flag(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return false;
  if (!it->is_boolean()) return Unexpected{Refusal{std::string(key) + " must be a boolean"}};
  return it->get<bool>();
}

// Unlike optional_text, this refuses an empty text, so a path that is present has at least one
// character.
Result<std::optional<std::string>, Refusal> optional_path(const json& object) {
  auto it = object.find("defaultPath");
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string() || it->get_ref<const std::string&>().empty())
    return Unexpected{Refusal{"defaultPath must be a non-empty text"}};
  return std::optional<std::string>(it->get<std::string>());
}

// The extension becomes part of a glob pattern, so it may hold nothing that
// the pattern would read as syntax or a folder.
bool is_plain_extension(const std::string& extension) {
  // A dot is allowed: "png" and "tar.gz" pass, while "*.png", "a/b" and an empty text do not.
  return !extension.empty() && extension.find_first_of("*?[]/\\") == std::string::npos;
}

// One bad entry refuses the whole list. A filter may lack a name but not its extensions list,
// though that list may be empty.
Result<std::vector<DialogFilter>, Refusal> dialog_filters(const json& options) {
  std::vector<DialogFilter> filters;
  auto it = options.find("filters");
  if (it == options.end() || it->is_null()) return filters;
  if (!it->is_array()) return Unexpected{Refusal{"filters must be a list"}};
  for (const json& entry : *it) {
    if (!entry.is_object()) return Unexpected{Refusal{"a filter must be an object"}};
    DialogFilter filter;
    filter.name = KV_TRY(optional_text(entry, "name"));
    auto extensions = entry.find("extensions");
    if (extensions == entry.end() || !extensions->is_array())
      return Unexpected{Refusal{"a filter needs a list of extensions"}};
    for (const json& extension : *extensions) {
      // The type test must come first, because get_ref throws when the value is not a string.
      if (!extension.is_string() || !is_plain_extension(extension.get_ref<const std::string&>()))
        return Unexpected{Refusal{"a filter extension must be a plain text"}};
      filter.extensions.push_back(extension.get<std::string>());
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

// The pointer leads into args and nothing is copied, so it is valid only while args lives and
// stays unchanged.
Result<const json*, Refusal> dialog_options(const json& args) {
  auto it = args.find("options");
  if (it == args.end() || !it->is_object())
    return Unexpected{Refusal{"the dialog needs an options object"}};
  return &*it;
}

bool is_event_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '/' || c == ':' || c == '_';
}

}  // namespace

std::optional<std::string> copied_path_text(std::string_view answer_json) {
  // With exceptions turned off, bad JSON gives a discarded value. That is not an object either, so
  // the next test covers both cases.
  const json answer = json::parse(answer_json, nullptr, false);
  if (!answer.is_object()) return std::nullopt;
  auto text = answer.find("text");
  if (text == answer.end() || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

std::string app_uri(std::string_view embedded_path) {
  std::string uri(kAppOrigin);
  // Exactly one slash is added when the path brings none: "index.html" and "/index.html" give the
  // same address, and an empty path gives the origin followed by "/".
  if (embedded_path.empty() || embedded_path.front() != '/') uri += '/';
  uri += embedded_path;
  return uri;
}

bool is_app_uri(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  // "korvane://app:8080/", "korvane://apple/" and "korvane://app@host/" are
  // other origins that merely share the prefix.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// Arguments may arrive as an object, as a text holding an object, or not at all. In each case args
// and args_text end up describing the same object, so later code may use either.
Result<BridgeCall, Refusal> parse_bridge_call(std::string_view text) {
  json message = json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object())
    return Unexpected{Refusal{"The shell received a message that is not a JSON object."}};
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return Unexpected{Refusal{"The shell received a message without a command name."}};
  BridgeCall call;
  call.command = cmd->get<std::string>();
  auto args = message.find("args");
  if (args == message.end() || args->is_null()) {
    call.args = json::object();
    call.args_text = "{}";
  } else if (args->is_string()) {
    // The text is kept as it was received, without being written out again; the parsed copy serves
    // to check it and to read members.
    call.args_text = args->get<std::string>();
    call.args = json::parse(call.args_text, nullptr, false);
    if (call.args.is_discarded() || !call.args.is_object())
      return Unexpected{Refusal{"The arguments of " + call.command + " are not an object."}};
  } else if (args->is_object()) {
    // Moving empties the member inside message, which is not read again; the text is then made
    // from the moved object.
    call.args = std::move(*args);
    call.args_text = call.args.dump(-1, ' ', false, json::error_handler_t::replace);
  } else {
    return Unexpected{Refusal{"The arguments of " + call.command + " are not an object."}};
  }
  return call;
}

bool is_shell_operation(std::string_view command) { return command.starts_with("plugin:"); }

std::string json_string(std::string_view text) {
  // The result includes the quotes and escapes. Bytes that are not UTF-8 become the replacement
  // character; the default handler would throw on them.
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// A missing or null label means the calling window. A label of another type is refused just like
// another window's name.
Result<void, Refusal> check_window_label(const json& args, std::string_view window_label) {
  auto it = args.find("label");
  if (it == args.end() || it->is_null()) return {};
  if (it->is_string() && it->get_ref<const std::string&>() == window_label) return {};
  return Unexpected{Refusal{"The shell has no such window."}};
}

Result<OpenDialogRequest, Refusal> parse_open_dialog(const json& args) {
  // options refers into args, while the request receives its own copies and may outlive both. The
  // order of the reads decides which refusal is reported when several fields are wrong.
  const json& options = *KV_TRY(dialog_options(args));
  OpenDialogRequest request;
  request.title = KV_TRY(optional_text(options, "title"));
  request.multiple = KV_TRY(optional_flag(options, "multiple"));
  request.directory = KV_TRY(optional_flag(options, "directory"));
  request.filters = KV_TRY(dialog_filters(options));
  request.default_path = KV_TRY(optional_path(options));
  return request;
}

// Reads neither "multiple" nor "directory", so a page that sends them gets no refusal.
Result<SaveDialogRequest, Refusal> parse_save_dialog(const json& args) {
  const json& options = *KV_TRY(dialog_options(args));
  SaveDialogRequest request;
  request.title = KV_TRY(optional_text(options, "title"));
  request.filters = KV_TRY(dialog_filters(options));
  request.default_path = KV_TRY(optional_path(options));
  return request;
}

bool is_valid_event_name(std::string_view name) {
  // The limit counts bytes, which equal characters here because is_event_char admits ASCII only.
  return !name.empty() && name.size() <= 256 && std::all_of(name.begin(), name.end(), is_event_char);
}

Result<std::string, Refusal> parse_listen(const json& args) {
  auto it = args.find("event");
  if (it == args.end() || !it->is_string() || !is_valid_event_name(it->get_ref<const std::string&>()))
    return Unexpected{Refusal{"The event name is not valid."}};
  return it->get<std::string>();
}

Result<UnlistenRequest, Refusal> parse_unlisten(const json& args) {
  UnlistenRequest request;
  request.event = KV_TRY(parse_listen(args));
  auto id = args.find("eventId");
  // A value held as unsigned is accepted before the signed read, which would make one above the
  // signed range look negative. So 3 passes, while -1, 3.0 and "3" are refused.
  const bool whole = id != args.end() && id->is_number_integer() &&
                     (id->is_number_unsigned() || id->get<std::int64_t>() >= 0);
  if (!whole)
    return Unexpected{Refusal{"The listener id is not valid."}};
  request.id = id->get<std::uint64_t>();
  return request;
}

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start < uri_list.size()) {
    std::size_t end = uri_list.find('\n', start);
    if (end == std::string_view::npos) end = uri_list.size();
    std::string line(uri_list.substr(start, end - start));
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    // Both strings are allocated by GLib and freed at the end of each turn, also when continue
    // leaves it early.
    g_autofree char* host = nullptr;
    g_autofree char* filename = g_filename_from_uri(line.c_str(), &host, nullptr);
    // The conversion gives null for a line that is not a valid file URI, such as a web address.
    if (filename == nullptr || filename[0] != '/') continue;
    // A file URI naming another machine is not a file of this one.
    if (host != nullptr && g_strcmp0(host, "localhost") != 0) continue;
    // A file name may hold any bytes. One that is not UTF-8 is dropped, not mended as valid_utf8
    // does, because the mended path would name a different file.
    if (!g_utf8_validate(filename, -1, nullptr)) continue;
    paths.emplace_back(filename);
  }
  return paths;
}

std::string valid_utf8(std::string text) {
  if (g_utf8_validate_len(text.data(), text.size(), nullptr)) return text;
  // Each invalid part is replaced by the three-byte replacement character, so the result can be
  // longer than the input.
  g_autofree char* mended = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  return std::string(mended);
}

}  // namespace korvane::shell
