#include "shell/main_thread.h"

#include <glib.h>

namespace korvane::shell {

namespace {

using Task = std::function<void()>;

gboolean run_task(gpointer data) {
  (*static_cast<Task*>(data))();
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<Task*>(data); }

}  // namespace

void post_to_main(std::function<void()> task) {
  GSource* source = g_idle_source_new();
  // Above redraws' idle priority: an answer the page waits for should not
  // queue behind painting.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task, new Task(std::move(task)), free_task);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace korvane::shell
