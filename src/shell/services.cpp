/*
 * Bundles the watcher service, the launcher and the dispatcher into one object, so page commands
 * and the early library open share one handle.
 */
#include "shell/services.h"

#include "app/app_handle.h"
#include "commands/app.h"
#include "ipc/dispatcher.h"
#include "platform/gio_launcher.h"
#include "watcher/watcher_service.h"

namespace korvane::shell {

namespace {

class AppServices final : public Services {
 public:
  AppServices(state::AppState& state, EventSink& events, TaskRuntime& runtime)
      : handle_{state, watcher_, events, runtime, launcher_}, dispatcher_(ipc::make_dispatcher(handle_)) {}

  ipc::CommandHandler& dispatcher() override { return *dispatcher_; }
  void open_library_ahead() override { commands::open_library_ahead(handle_); }

 private:
  // Members initialise in declaration order: handle_ is built from watcher_ and launcher_,
  // dispatcher_ from handle_, so moving one up would use an unconstructed member.
  watcher::WatcherService watcher_;
  platform::GioLauncher launcher_;
  app::AppHandle handle_;
  std::unique_ptr<ipc::CommandHandler> dispatcher_;
};

}  // namespace

std::unique_ptr<Services> make_services(state::AppState& state, EventSink& events, TaskRuntime& runtime) {
  return std::make_unique<AppServices>(state, events, runtime);
}

}  // namespace korvane::shell
