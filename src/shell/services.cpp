#include "shell/services.h"

namespace korvane::shell {

namespace {

// Stands in while the command table is not wired up: every name is taken as
// a command and answered with null.
class NullDispatcher final : public ipc::CommandHandler {
 public:
  bool invoke(std::string_view, std::string_view, ipc::Reply reply) override {
    reply(ipc::Answer{true, "null"});
    return true;
  }
};

class PendingServices final : public Services {
 public:
  ipc::CommandHandler& dispatcher() override { return dispatcher_; }

 private:
  NullDispatcher dispatcher_;
};

}  // namespace

std::unique_ptr<Services> make_services(state::AppState&, EventSink&, TaskRuntime&) {
  return std::make_unique<PendingServices>();
}

}  // namespace korvane::shell
