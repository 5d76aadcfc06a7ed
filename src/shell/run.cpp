#include "shell/run.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "app/runtime.h"
#include "db/sqlite.h"
#include "shell/embedded_assets.h"
#include "shell/gtk_event_sink.h"
#include "shell/main_window.h"
#include "shell/services.h"
#include "app/state.h"

namespace korvane::shell {

namespace {

constexpr const char kStartupFailure[] = "Korvane n’a pas pu démarrer.\n";
constexpr const char kContextFailure[] = "Korvane n’a pas pu préparer sa configuration.\n";
constexpr const char kContextThreadFailure[] = "Korvane n’a pas pu lancer la préparation de sa configuration.\n";

void write_stderr(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

void* run_work(void* data) {
  (*static_cast<const std::function<void()>*>(data))();
  return nullptr;
}

// Everything the window serves, kept for the whole run and deliberately
// never destroyed: on exit nothing is closed, joined or flushed (a running
// scan is abandoned, SQLite replays its journal at the next open).
struct Program {
  GtkEventSink events;
  ThreadPoolRuntime runtime;
  state::AppState state;
  std::unique_ptr<Services> services;
  std::optional<AppContext> context;
  std::unique_ptr<MainWindow> window;
};
Program* program = nullptr;

}  // namespace

void report_startup_failure() { write_stderr(kStartupFailure); }

bool run_on_own_thread(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attributes, stack_bytes) == 0 &&
                       pthread_create(&thread, &attributes, run_work,
                                      const_cast<std::function<void()>*>(&work)) == 0;
  pthread_attr_destroy(&attributes);
  if (started) pthread_join(thread, nullptr);
  return started;
}

Result<AppContext> build_context_on_thread(const EmbeddedAssets& assets) {
  std::optional<Result<AppContext>> built;
  const bool ran = run_on_own_thread(kContextStackBytes, [&] {
    try {
      built.emplace(build_app_context(assets));
    } catch (...) {
      // Left empty: read below as an abnormal end.
    }
  });
  if (!ran) {
    write_stderr(kContextThreadFailure);
    std::abort();
  }
  if (!built) {
    AppError error = new_app_error(ErrorCode::Unknown, messages::kStateUnavailable, false);
    error.internal_cause = "building the application context ended abnormally";
    return Unexpected{error};
  }
  return std::move(*built);
}

void run() {
  // Before GTK starts: it names the window's class and the icon's owner after it.
  g_set_prgname("korvane");

  program = new Program();
  // The watcher service and the dispatcher, over the state that starts
  // empty: no database, no scan, idle indexer, not unlocked.
  program->services = make_services(program->state, program->events, program->runtime);

  static const EmbeddedAssets assets = embedded_assets();
  Result<AppContext> context = build_context_on_thread(assets);
  if (!context) {
    write_stderr(kContextFailure);
    std::exit(101);
  }
  program->context.emplace(std::move(*context));

  if (!gtk_init_check(nullptr, nullptr)) {
    report_startup_failure();
    std::exit(1);
  }
  // The open's checks take longer on a large library than the window and its
  // page take to start: both run at once. Not before GTK is up: a start that
  // fails there must leave no library behind.
  program->services->open_library_ahead();
  const AppContext& app = *program->context;
  program->window = MainWindow::create(app, program->services->dispatcher(),
                                       default_webview_storage(app.package.identifier));
  program->events.attach(program->window.get());
  program->window->set_on_closed([] {
    program->events.detach(program->window.get());
    gtk_main_quit();
  });
  gtk_main();
  // Nothing the workers still run may hold the exit.
  db::interrupt_every_statement();
  std::exit(0);
}

}  // namespace korvane::shell
