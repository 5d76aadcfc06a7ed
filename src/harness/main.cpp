// korvane-harness: the back end behind a loopback HTTP door, for browser and
// black-box tests. Never installed with the product.
#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "db/sqlite.h"
#include "app/app_context.h"
#include "app/app_handle.h"
#include "harness/harness_server.h"
#include "ipc/dispatcher.h"
#include "platform/random.h"
#include "platform/recording_launcher.h"
#include "app/runtime.h"
#include "shell/embedded_assets.h"
#include "app/state.h"
#include "watcher/watcher_service.h"

int main(int argc, char** argv) {
  using namespace korvane;
  int port = 0;
  if (argc > 2) {
    std::fprintf(stderr, "usage: korvane-harness [PORT]\n");
    return 2;
  }
  if (argc == 2) {
    char* end = nullptr;
    const long value = std::strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || value < 0 || value > 65535) {
      std::fprintf(stderr, "korvane-harness: invalid port\n");
      return 2;
    }
    port = static_cast<int>(value);
  }
  auto context = build_app_context(shell::embedded_assets());
  auto token = platform::random_hex(16);
  if (!context || !token) {
    std::fprintf(stderr, "korvane-harness: cannot start\n");
    return 1;
  }

  // Tests of the door shorten how long an idle connection is kept.
  unsigned idle_seconds = harness::kDefaultIdleSeconds;
  if (const char* text = std::getenv("KORVANE_HARNESS_IDLE_SECONDS")) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && value > 0 && value <= 3600) idle_seconds = static_cast<unsigned>(value);
  }

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  state::AppState state;
  watcher::WatcherService watcher;
  ThreadPoolRuntime runtime;
  platform::RecordingLauncher launcher;
  harness::HarnessServer server(*context, *token, g_main_loop_get_context(loop), idle_seconds);
  app::AppHandle app{state, watcher, server.events(), runtime, launcher};
  auto dispatcher = ipc::make_dispatcher(app);
  server.set_handler(dispatcher.get());
  server.set_launcher(&launcher);

  auto bound = server.listen(port);
  if (!bound) {
    std::fprintf(stderr, "korvane-harness: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("korvane-harness listening on http://127.0.0.1:%d token %s\n", *bound, token->c_str());
  std::fflush(stdout);

  auto quit = +[](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, quit, loop);
  g_unix_signal_add(SIGINT, quit, loop);
  g_main_loop_run(loop);

  // Work still running answers through the server and the dispatcher: stop
  // taking calls, end scans early, and serve the loop until the pool is idle
  // before any of them goes away.
  server.set_handler(nullptr);
  (void)state.cancel_all_scans();
  // A statement that would never end must not keep the process alive.
  db::interrupt_every_statement();
  // Held stopped to the end: a scan ending below would start it again, and
  // its thread would outlive the server's events and the pool.
  watcher::WatcherHold watcher_hold(watcher);
  (void)watcher_hold.stop();
  // Runs the synchronous commands still queued and joins their thread.
  dispatcher.reset();
  GMainContext* main_context = g_main_loop_get_context(loop);
  while (!runtime.idle()) {
    while (g_main_context_iteration(main_context, FALSE)) {
    }
    g_usleep(5000);
  }
  while (g_main_context_iteration(main_context, FALSE)) {
  }
  g_main_loop_unref(loop);
  return 0;
}
