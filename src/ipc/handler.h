// The door between a front end's transport (the GTK web view, the loopback
// harness) and the command dispatcher.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace korvane::ipc {

// One answer per invocation: a success carries the result's JSON text, a
// failure the rejection as JSON text (an AppError object or a JSON string).
struct Answer {
  bool ok = false;
  std::string json;
};

using Reply = std::function<void(Answer)>;

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // `args_json` is the invocation's argument object ({"input": {...}} or {}).
  // Returns false, without answering, for a name that is not a command; the
  // transport then rejects the call itself. Otherwise `reply` is called
  // exactly once, possibly later and from another thread.
  virtual bool invoke(std::string_view command, std::string_view args_json, Reply reply) = 0;
};

}  // namespace korvane::ipc
