// "Copier le chemin" in the real window under a virtual X server (ctest runs
// it through `xvfb-run -a`): the real back end behind the window, the page's
// three ways of copying (Ctrl+C on a selected row, the row's copy button, the
// item menu's entry) driven with the X server's own pointer and keyboard, and
// the clipboard read back by another program (xclip).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/runtime.h"
#include "app/state.h"
#include "shell/gtk_event_sink.h"
#include "shell/main_window.h"
#include "shell/embedded_assets.h"
#include "shell/services.h"
#include "support/temp_dir.h"
#include "main_loop.h"
#include "x_pointer.h"

namespace korvane::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string g_homes;

// What another program reads from the clipboard, while this loop serves it.
std::string clipboard_as_read_by_xclip() {
  GError* error = nullptr;
  const auto flags = static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE);
  GSubprocess* xclip = g_subprocess_new(flags, &error, "xclip", "-selection", "clipboard", "-o", nullptr);
  if (xclip == nullptr) {
    std::string why = error->message;
    g_error_free(error);
    return "xclip did not start: " + why;
  }
  struct Read {
    bool done = false;
    std::string text;
  } read;
  g_subprocess_communicate_utf8_async(
      xclip, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Read*>(data);
        char* text = nullptr;
        if (g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &text, nullptr, nullptr))
          out->text = text == nullptr ? "" : text;
        g_free(text);
        out->done = true;
      },
      &read);
  const bool finished = spin_until([&] { return read.done; }, 10s);
  g_object_unref(xclip);
  return finished ? read.text : "xclip never answered";
}

// The back end as the program runs it, kept for the whole run and never
// destroyed, as the program does.
struct Backend {
  GtkEventSink events;
  ThreadPoolRuntime runtime;
  state::AppState state;
  std::unique_ptr<Services> services = make_services(state, events, runtime);
};

class CopyPathWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto built = build_app_context(embedded_assets());
    ASSERT_TRUE(built) << "the application context does not build";
    context_ = new AppContext(std::move(*built));
    backend_ = new Backend();
    window_ = MainWindow::create(*context_, backend_->services->dispatcher(),
                                 default_webview_storage(context_->package.identifier))
                  .release();
    backend_->events.attach(window_);
    ASSERT_TRUE(spin_until([] { return js("return document.querySelector('[data-screen=\"welcome\"]') !== null;") ==
                                       "true"; }))
        << "the front end never showed the welcome screen";

    // Two loose files, added the way a drop adds them; the page refreshes
    // once the scan is done.
    const std::string folder = g_homes + "/documents";
    std::filesystem::create_directories(folder);
    for (const std::string name : {"a rapport d’été.pdf", "b notes.txt"}) {
      std::ofstream(folder + "/" + name) << name << '\n';
      paths_.push_back(folder + "/" + name);
    }
    ASSERT_EQ(js("await window.__KORVANE__.invoke('add_files', {input: {paths: " + json(paths_).dump() +
                 "}}); return null;"),
              "null");
    ASSERT_TRUE(spin_until([] { return js("return document.querySelectorAll('[data-item-id]').length;") == "2"; }))
        << "the two files were never listed";
    // The scan may end on its summary; closed, it leaves the list to the pointer.
    spin_for(500ms);
    js("const close = [...document.querySelectorAll('[role=\"dialog\"] button')].find((b) =>"
       " b.getAttribute('aria-label') === 'Fermer' || b.innerText.trim() === 'Fermer'); close?.click(); return null;");
    ASSERT_TRUE(spin_until([] { return js("return document.querySelector('[role=\"dialog\"]') === null;") == "true"; },
                           5s))
        << "a dialog stays over the list";
  }

  static std::string js(const std::string& body) { return run_js_in(window_->web_view(), body); }

  // Where the middle of an element of the page (a script expression) is on the screen.
  static std::pair<int, int> screen_point(const std::string& element) {
    const json box = json::parse(js("const r = (" + element +
                                    ").getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];"),
                                 nullptr, false);
    int left = 0;
    int top = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window_->web_view())), &left, &top);
    if (!box.is_array()) return {left, top};
    return {left + static_cast<int>(box[0].get<double>()), top + static_cast<int>(box[1].get<double>())};
  }

  static void click(const std::string& element, unsigned button = 1) {
    const auto [x, y] = screen_point(element);
    x_pointer_move(x, y);
    spin_for(150ms);
    x_pointer_button(true, button);
    spin_for(50ms);
    x_pointer_button(false, button);
    spin_for(100ms);
  }

  // The clipboard emptied of the last copy, then what a copy put there once
  // the page showed its notice.
  static void forget_clipboard() {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "-", -1);
    js("document.querySelectorAll('.toast-close').forEach((button) => button.click()); return null;");
    spin_until([] { return js("return document.querySelectorAll('.toast').length;") == "0"; }, 10s);
  }
  static std::string copied() {
    const bool noticed = spin_until([] { return js("return document.querySelectorAll('.toast').length;") != "0"; },
                                    10s);
    EXPECT_TRUE(noticed) << "no notice came";
    EXPECT_EQ(js("return [...document.querySelectorAll('.toast')].map((t) => [t.getAttribute('role'),"
                 " t.innerText.split('\\n')[0]]);"),
              R"([["status","Copier le chemin"]])");
    return clipboard_as_read_by_xclip();
  }

  // A part of the row at `index` (in name order), as a script expression.
  static std::string in_row(int index, const std::string& selector) {
    return "document.querySelectorAll('[data-item-id]')[" + std::to_string(index) + "].querySelector(" +
           json(selector).dump() + ")";
  }

  static AppContext* context_;
  static Backend* backend_;
  static MainWindow* window_;
  static std::vector<std::string> paths_;
};
AppContext* CopyPathWindow::context_ = nullptr;
Backend* CopyPathWindow::backend_ = nullptr;
MainWindow* CopyPathWindow::window_ = nullptr;
std::vector<std::string> CopyPathWindow::paths_;

TEST_F(CopyPathWindow, CtrlCCopiesTheSelectedRowsPath) {
  forget_clipboard();
  // The first click of a run can land while the list is laid out again after
  // the scan; a plain click on a row selects it alone, so it is safe to repeat.
  const auto selected_one = [] {
    return js("return document.querySelectorAll('[data-item-id][aria-selected=\"true\"]').length;") == "1";
  };
  bool selected = false;
  for (int attempt = 0; attempt < 5 && !selected; ++attempt) {
    click(in_row(0, ".item-row-name"));
    selected = spin_until(selected_one, 1s);
  }
  ASSERT_TRUE(selected);
  x_key(GDK_KEY_Control_L, true);
  x_key(GDK_KEY_c, true);
  x_key(GDK_KEY_c, false);
  x_key(GDK_KEY_Control_L, false);
  EXPECT_EQ(copied(), paths_[0]);
}

TEST_F(CopyPathWindow, TheRowsCopyButtonCopiesItsPath) {
  forget_clipboard();
  click(in_row(1, ".item-row-name"));
  click(in_row(1, "button[aria-label^='Copier le chemin']"));
  EXPECT_EQ(copied(), paths_[1]);
}

TEST_F(CopyPathWindow, TheMenuEntryCopiesThePath) {
  forget_clipboard();
  click(in_row(0, ".item-row-name"), 3);
  ASSERT_TRUE(spin_until([] { return js("return document.querySelector('[role=\"menu\"]') !== null;") == "true"; },
                         5s));
  const std::string entry = js(
      "const entry = [...document.querySelectorAll('[role=\"menuitem\"]')]"
      ".find((e) => e.innerText.startsWith('Copier le chemin')); entry.id = 'copy-entry'; return entry.innerText;");
  ASSERT_NE(entry.find("Copier le chemin"), std::string::npos) << entry;
  click("document.getElementById('copy-entry')");
  EXPECT_EQ(copied(), paths_[0]);
}

}  // namespace
}  // namespace korvane::shell

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  korvane::testing::TempDir homes;
  korvane::shell::g_homes = homes.path();
  for (const auto& [variable, folder] : {std::pair{"XDG_DATA_HOME", "/data"}, std::pair{"XDG_STATE_HOME", "/state"},
                                         std::pair{"XDG_CACHE_HOME", "/cache"}}) {
    setenv(variable, (homes.path() + folder).c_str(), 1);
    std::filesystem::create_directories(homes.path() + folder);
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display: run this test under xvfb-run\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
