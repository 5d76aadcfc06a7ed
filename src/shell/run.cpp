#include "shell/run.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "runtime.h"
#include "shell/embedded_assets.h"
#include "shell/gtk_event_sink.h"
#include "shell/main_window.h"
#include "shell/services.h"
#include "state.h"

namespace korvane::shell {

namespace {

constexpr const char kStartupFailure[] = "Korvane n’a pas pu démarrer.\n";
constexpr const char kContextFailure[] = "Korvane n’a pas pu préparer sa configuration.\n";
constexpr const char kContextThreadFailure[] = "Korvane n’a pas pu lancer la préparation de sa configuration.\n";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

void write_stderr(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

struct ContextJob {
  const EmbeddedAssets* assets = nullptr;
  std::optional<Result<AppContext>> result;
};

void* build_context_job(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->result.emplace(build_app_context(*job->assets));
  } catch (...) {
    // Left empty: the caller reads that as an abnormal end.
  }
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

Result<AppContext> build_context_on_thread(const EmbeddedAssets& assets) {
  ContextJob job;
  job.assets = &assets;
  pthread_attr_t attributes;
  pthread_t thread;
  bool started = pthread_attr_init(&attributes) == 0;
  if (started) {
    started = pthread_attr_setstacksize(&attributes, kContextStack) == 0 &&
              pthread_create(&thread, &attributes, build_context_job, &job) == 0;
    pthread_attr_destroy(&attributes);
  }
  if (!started) {
    write_stderr(kContextThreadFailure);
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    AppError error = new_app_error(ErrorCode::Unknown, messages::kStateUnavailable, false);
    error.internal_cause = "building the application context ended abnormally";
    return Unexpected{error};
  }
  return std::move(*job.result);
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
  const AppContext& app = *program->context;
  program->window = MainWindow::create(app, program->services->dispatcher(),
                                       default_webview_storage(app.package.identifier));
  program->events.attach(program->window.get());
  program->window->set_on_closed([] {
    program->events.detach(program->window.get());
    gtk_main_quit();
  });
  gtk_main();
  std::exit(0);
}

}  // namespace korvane::shell
