// "Copier le chemin" in the real window under a virtual X server (ctest runs
// it through `xvfb-run -a`): the real back end behind the window, the page's
// three ways of copying (Ctrl+C on a selected row, the row's copy button, the
// item menu's entry) driven with the X server's own pointer and keyboard, and
// the clipboard read back by another program (xclip).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/main_window.h"
#include "backend_window.h"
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

class CopyPathWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    window_ = open_backend_window();
    ASSERT_NE(window_, nullptr) << "the front end never showed the welcome screen";
    // Two loose files; the page refreshes once the scan is done.
    const std::string folder = g_homes + "/documents";
    const std::vector<std::string> names = {"a rapport d’été.pdf", "b notes.txt"};
    for (const std::string& name : names) paths_.push_back(folder + "/" + name);
    ASSERT_TRUE(add_listed_files(window_, folder, names, 2)) << "the two files were never listed, or a dialog stays";
  }

  static std::string js(const std::string& body) { return run_js_in(window_->web_view(), body); }
  static void click(const std::string& element, unsigned button = 1) { shell::click(window_, element, button); }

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

  static MainWindow* window_;
  static std::vector<std::string> paths_;
};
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
  press({GDK_KEY_Control_L, GDK_KEY_c});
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

int main(int argc, char** argv) { return korvane::shell::run_window_tests(argc, argv, korvane::shell::g_homes); }
