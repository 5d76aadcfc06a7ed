/*
 * Drives a real main window for tests: it opens one on a working backend, fills its list through
 * the page's own command, and sends pointer and key events. run_window_tests has to come first,
 * since it prepares the XDG folders and GTK before any test opens a window. State is read by
 * running scripts in the page, and steps that take time are polled with spin_until rather than
 * assumed done.
 */
#include "backend_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/runtime.h"
#include "app/state.h"
#include "shell/embedded_assets.h"
#include "shell/gtk_event_sink.h"
#include "shell/services.h"
#include "support/temp_dir.h"
#include "main_loop.h"
#include "x_pointer.h"

namespace korvane::shell {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {
// services is built from the three members above it, so it must stay declared last; it is then
// also destroyed first.
struct Backend {
  GtkEventSink events;
  ThreadPoolRuntime runtime;
  state::AppState state;
  std::unique_ptr<Services> services = make_services(state, events, runtime);
};

// The body is a function body that may await and must return; callers compare the result as text,
// such as "true" or "null".
std::string js(MainWindow* window, const std::string& body) { return run_js_in(window->web_view(), body); }
}  // namespace

// Returns nullptr when the assets do not build or the welcome screen does not appear. Context,
// backend and window are not freed here, so they stay alive after the call.
MainWindow* open_backend_window() {
  auto built = build_app_context(embedded_assets());
  if (!built) return nullptr;
  auto* context = new AppContext(std::move(*built));
  auto* backend = new Backend();
  MainWindow* window =
      MainWindow::create(*context, backend->services->dispatcher(), default_webview_storage(context->package.identifier))
          .release();
  backend->events.attach(window);
  const bool welcomed = spin_until(
      [&] { return js(window, "return document.querySelector('[data-screen=\"welcome\"]') !== null;") == "true"; });
  return welcomed ? window : nullptr;
}

// listed is the number of items the whole page must show afterwards, including any from earlier
// calls, so it can differ from names.size().
bool add_listed_files(MainWindow* window, const std::string& folder, const std::vector<std::string>& names,
                      int listed) {
  std::filesystem::create_directories(folder);
  std::vector<std::string> paths;
  for (const std::string& name : names) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // page is told of it.
    std::ofstream(folder + "/" + name) << name << '\n';
    paths.push_back(folder + "/" + name);
  }
  // Dumping the paths as JSON quotes and escapes them into a valid script array. Any answer but
  // "null" counts as failure.
  if (js(window, "await window.__KORVANE__.invoke('add_files', {input: {paths: " + json(paths).dump() +
                     "}}); return null;") != "null")
    return false;
  const std::string count = std::to_string(listed);
  if (!spin_until([&] { return js(window, "return document.querySelectorAll('[data-item-id]').length;") == count; }))
    return false;
  // The scan may end on its summary; closed, it leaves the list to the pointer.
  spin_for(500ms);
  js(window,
     "const close = [...document.querySelectorAll('[role=\"dialog\"] button')].find((b) =>"
     " b.getAttribute('aria-label') === 'Fermer' || b.innerText.trim() === 'Fermer'); close?.click(); return null;");
  // Also true when no dialog ever opened, as the click above is then skipped.
  return spin_until([&] { return js(window, "return document.querySelector('[role=\"dialog\"]') === null;") == "true"; },
                    5s);
}

// Adds the element's centre to the web view's origin on screen: x 100, width 50 and origin 40 give
// 165. If the script yields no array, parsing does not throw and the origin itself is returned.
std::pair<int, int> screen_point(MainWindow* window, const std::string& element) {
  const json box = json::parse(
      js(window, "const r = (" + element + ").getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];"),
      nullptr, false);
  int left = 0;
  int top = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window->web_view())), &left, &top);
  if (!box.is_array()) return {left, top};
  return {left + static_cast<int>(box[0].get<double>()), top + static_cast<int>(box[1].get<double>())};
}

void click(MainWindow* window, const std::string& element, unsigned button) {
  const auto [x, y] = screen_point(window, element);
  x_pointer_move(x, y);
  spin_for(150ms);
  x_pointer_button(true, button);
  spin_for(50ms);
  x_pointer_button(false, button);
  spin_for(100ms);
}

// Releases in reverse order, so a modifier given first is held around the keys after it.
void press(std::initializer_list<unsigned long> keys) {
  for (const unsigned long key : keys) x_key(key, true);
  for (auto key = std::rbegin(keys); key != std::rend(keys); ++key) x_key(*key, false);
}

int run_window_tests(int argc, char** argv, std::string& homes) {
  ::testing::InitGoogleTest(&argc, argv);
  korvane::testing::TempDir scratch;
  homes = scratch.path();
  // Set before GTK starts, because GLib remembers these folders once it has looked them up.
  // scratch lives until the tests have run.
  for (const auto& [variable, folder] : {std::pair{"XDG_DATA_HOME", "/data"}, std::pair{"XDG_STATE_HOME", "/state"},
                                         std::pair{"XDG_CACHE_HOME", "/cache"}}) {
    setenv(variable, (homes + folder).c_str(), 1);
    std::filesystem::create_directories(homes + folder);
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display: run this test under xvfb-run\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}

}  // namespace korvane::shell
