// The item list and the folder tree driven by the X server's own keyboard in
// the real window over the real back end (ctest runs it through
// `xvfb-run -a` inside its own D-Bus session): WebKitGTK's key events, focus,
// scrolling and menus, not only a browser's, must carry the keys, and a
// screen reader must get the folder tree through AT-SPI as a tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/main_window.h"
#include "backend_window.h"
#include "main_loop.h"

namespace korvane::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string g_homes;

// What a program prints, run while this loop keeps answering: an AT-SPI
// client asks the window itself. Null when it did not start or fail.
std::optional<std::string> output_of(const std::vector<std::string>& argv, std::chrono::milliseconds bound) {
  std::vector<const char*> args;
  for (const std::string& arg : argv) args.push_back(arg.c_str());
  args.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* child = g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
  if (child == nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  struct Read {
    bool done = false;
    bool ok = false;
    std::string text;
  } read;
  g_subprocess_communicate_utf8_async(
      child, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Read*>(data);
        char* text = nullptr;
        out->ok = g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &text, nullptr, nullptr) &&
                  g_subprocess_get_if_exited(G_SUBPROCESS(source)) && g_subprocess_get_exit_status(G_SUBPROCESS(source)) == 0;
        out->text = text == nullptr ? "" : text;
        g_free(text);
        out->done = true;
      },
      &read);
  if (!spin_until([&] { return read.done; }, bound)) {
    g_subprocess_force_exit(child);
    spin_until([&] { return read.done; }, 5s);
  }
  g_object_unref(child);
  if (!read.ok) return std::nullopt;
  return read.text;
}

// The menus GTK shows over the window; WebKit's own menu is one of them.
int shown_gtk_menus() {
  int shown = 0;
  GList* windows = gtk_window_list_toplevels();
  for (GList* window = windows; window != nullptr; window = window->next) {
    GtkWidget* widget = GTK_WIDGET(window->data);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
    if (gtk_widget_get_visible(widget) && child != nullptr && GTK_IS_MENU(child)) ++shown;
  }
  g_list_free(windows);
  return shown;
}

class KeyboardWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    window_ = open_backend_window();
    ASSERT_NE(window_, nullptr) << "the front end never showed the welcome screen";
    // Projets holds Archives; the refresh after the scan lists them.
    ASSERT_EQ(js("const parent = await window.__KORVANE__.invoke('create_virtual_folder', {input:"
                 " {name: 'Projets', parentId: null, color: '#4d7c0f', isPinned: true}});"
                 " await window.__KORVANE__.invoke('create_virtual_folder', {input:"
                 " {name: 'Archives', parentId: parent.id, color: '#b45309', isPinned: false}}); return null;"),
              "null");
    ASSERT_TRUE(add_listed_files(window_, g_homes + "/documents", {"a.txt", "b.txt", "c.txt"}, 3))
        << "the three files were never listed, or a dialog stays";
    ASSERT_TRUE(spin_until([] { return js("return document.querySelectorAll('[role=\"treeitem\"]').length;") == "2"; }))
        << "the folder tree never showed both folders";
  }

  static std::string js(const std::string& body) { return run_js_in(window_->web_view(), body); }

  // The focused row and the selected rows, by their place in the list.
  static std::string list_state() {
    return js(
        "const rows = [...document.querySelectorAll('[data-item-id]')];"
        " const focused = rows.indexOf(document.activeElement?.closest('[data-item-id]'));"
        " return [focused, rows.flatMap((row, i) => row.getAttribute('aria-selected') === 'true' ? [i] : [])];");
  }
  // The name button of the folder shown as `name`, as a script expression.
  static std::string folder_button(const std::string& name) {
    return "[...document.querySelectorAll('[role=\"treeitem\"] .sidebar-row-main')].find((b) => b.innerText.startsWith('" +
           name + "'))";
  }
  static std::string focused_folder() {
    return js("return document.activeElement?.closest('[role=\"treeitem\"]')?.querySelector('.sidebar-row-main')"
              "?.innerText.split('\\n')[0] ?? document.activeElement?.tagName ?? null;");
  }
  static std::string projets_expanded() {
    return js("return " + folder_button("Projets") + "?.closest('[role=\"treeitem\"]').getAttribute('aria-expanded') ?? null;");
  }

  static MainWindow* window_;
};
MainWindow* KeyboardWindow::window_ = nullptr;

struct Step {
  std::initializer_list<unsigned long> keys;
  const char* name;
  const char* expected;
};

TEST_F(KeyboardWindow, TheListMovesFocusAndSelectionWithTheKeys) {
  // The first click can land while the list is laid out again after the
  // scan; a plain click selects the row alone, so it is safe to repeat.
  bool selected = false;
  for (int attempt = 0; attempt < 5 && !selected; ++attempt) {
    click(window_, "document.querySelectorAll('[data-item-id]')[0].querySelector('.item-row-name')");
    selected = spin_until([] { return list_state() == "[0,[0]]"; }, 1s);
  }
  ASSERT_TRUE(selected) << list_state();
  const Step steps[] = {
      {{GDK_KEY_Down}, "Down", "[1,[1]]"},
      {{GDK_KEY_Shift_L, GDK_KEY_Down}, "Shift+Down", "[2,[1,2]]"},
      {{GDK_KEY_Control_L, GDK_KEY_Up}, "Ctrl+Up", "[1,[1,2]]"},
      {{GDK_KEY_space}, "Space", "[1,[2]]"},
      {{GDK_KEY_space}, "Space again", "[1,[1,2]]"},
      {{GDK_KEY_Home}, "Home", "[0,[0]]"},
      {{GDK_KEY_End}, "End", "[2,[2]]"},
      {{GDK_KEY_Up}, "Up", "[1,[1]]"},
  };
  for (const Step& step : steps) {
    press(step.keys);
    // Key events reach the page later than the X server takes them.
    spin_until([&] { return list_state() == step.expected; }, 5s);
    EXPECT_EQ(list_state(), step.expected) << "after " << step.name;
  }
}

TEST_F(KeyboardWindow, TheFolderTreeOpensClosesAndShowsWithTheKeys) {
  // Showing a folder is safe to repeat, should the click land during a layout.
  bool focused = false;
  for (int attempt = 0; attempt < 5 && !focused; ++attempt) {
    click(window_, folder_button("Projets"));
    focused = spin_until([] { return focused_folder() == R"("Projets")"; }, 1s);
  }
  ASSERT_TRUE(focused) << focused_folder();
  ASSERT_EQ(projets_expanded(), R"("true")");
  struct TreeStep {
    unsigned long key;
    const char* name;
    const char* focused;
    const char* expanded;
  };
  const TreeStep steps[] = {
      {GDK_KEY_Down, "Down", R"("Archives")", R"("true")"},
      {GDK_KEY_Left, "Left on the child", R"("Projets")", R"("true")"},
      {GDK_KEY_Left, "Left on the open parent", R"("Projets")", R"("false")"},
      {GDK_KEY_Right, "Right on the closed parent", R"("Projets")", R"("true")"},
      {GDK_KEY_Right, "Right on the open parent", R"("Archives")", R"("true")"},
  };
  for (const TreeStep& step : steps) {
    press({step.key});
    const auto state = [] { return focused_folder() + " " + projets_expanded(); };
    const std::string expected = std::string(step.focused) + " " + step.expanded;
    spin_until([&] { return state() == expected; }, 5s);
    EXPECT_EQ(state(), expected) << "after " << step.name;
  }
  press({GDK_KEY_Return});
  EXPECT_TRUE(spin_until([] { return js("return document.querySelector('.library-header h1')?.innerText ?? null;") ==
                                     R"("Archives")"; }, 5s))
      << js("return document.querySelector('.library-header h1')?.innerText ?? null;");
}

TEST_F(KeyboardWindow, TheWebViewNeverShowsItsOwnMenu) {
  // A point of the window far from any row or control: below the list.
  const std::string empty_space =
      "({getBoundingClientRect: () => ({x: innerWidth * 0.6, y: innerHeight - 24, width: 0, height: 0})})";
  struct Gesture {
    const char* name;
    std::function<void()> run;
  };
  const Gesture gestures[] = {
      {"a right click on empty space", [&] { click(window_, empty_space, 3); }},
      {"Shift+F10 on a sidebar button",
       [&] {
         js("document.querySelector('.sidebar-footer-button').focus(); return null;");
         press({GDK_KEY_Shift_L, GDK_KEY_F10});
       }},
      {"the Menu key on the search box",
       [&] {
         js("document.querySelector('input[type=\"search\"], input').focus(); return null;");
         press({GDK_KEY_Menu});
       }},
  };
  for (const Gesture& gesture : gestures) {
    gesture.run();
    // WebKit's menu shows within a frame or two once the page leaves the event alone.
    spin_for(700ms);
    EXPECT_EQ(shown_gtk_menus(), 0) << "after " << gesture.name;
    if (shown_gtk_menus() > 0) press({GDK_KEY_Escape});
    spin_for(200ms);
  }
}

TEST_F(KeyboardWindow, TheMenuKeysOnARowOpenItsMenuAtTheRow) {
  // Back to every file, after the folder shown by the tree's test.
  js("[...document.querySelectorAll('.sidebar button')].find((b) => b.innerText.startsWith('Tous les fichiers')).click();"
     " return null;");
  ASSERT_TRUE(spin_until([] { return js("return document.querySelectorAll('[data-item-id]').length;") == "3"; }, 10s));
  const unsigned long menu_keys[][2] = {{GDK_KEY_Shift_L, GDK_KEY_F10}, {GDK_KEY_Menu, 0}};
  for (const auto& keys : menu_keys) {
    js("document.querySelectorAll('[data-item-id]')[1].focus(); return null;");
    if (keys[1] != 0) press({keys[0], keys[1]});
    else press({keys[0]});
    // The menu opens below the row's top edge and no lower than just under it.
    const auto placed = [] {
      return js("const menu = document.querySelector('[role=\"menu\"]'); if (!menu) return null;"
                " const row = document.querySelectorAll('[data-item-id]')[1].getBoundingClientRect();"
                " const top = menu.getBoundingClientRect().top; return top >= row.top && top <= row.bottom + 8;");
    };
    EXPECT_TRUE(spin_until([&] { return placed() == "true"; }, 5s)) << placed();
    EXPECT_EQ(shown_gtk_menus(), 0);
    press({GDK_KEY_Escape});
    EXPECT_TRUE(spin_until([] { return js("return document.querySelector('[role=\"menu\"]') === null;") == "true"; }, 5s));
  }
}

// Shift+Tab as GTK hands it to the web view. Under XTest the X server's
// Shift with Tab reaches the page as no key at all (Xvfb's keymap has no
// ISO_Left_Tab), so the key event enters at GTK, as a desktop's would.
void press_shift_tab(MainWindow* window) {
  for (const bool down : {true, false}) {
    GdkEvent* event = gdk_event_new(down ? GDK_KEY_PRESS : GDK_KEY_RELEASE);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window->web_view()))));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = GDK_SHIFT_MASK;
    event->key.keyval = GDK_KEY_ISO_Left_Tab;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

TEST_F(KeyboardWindow, ShiftTabLeavesARowTheMouseClicked) {
  const std::string row = "document.querySelectorAll('[data-item-id]')[2]";
  const auto in_row = [&] { return js("return " + row + ".contains(document.activeElement);"); };
  bool focused = false;
  for (int attempt = 0; attempt < 5 && !focused; ++attempt) {
    click(window_, row + ".querySelector('.item-row-name')");
    focused = spin_until([&] { return in_row() == "true"; }, 1s);
  }
  ASSERT_TRUE(focused);
  press_shift_tab(window_);
  EXPECT_TRUE(spin_until([&] { return in_row() == "false"; }, 5s))
      << js("return document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.tagName;");
}

TEST_F(KeyboardWindow, AScreenReaderHearsTheFolderTreeAsATree) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no D-Bus session for AT-SPI";
  // Debian's own Python, which python3-pyatspi installs into.
  const std::string python = "/usr/bin/python3";
  if (!output_of({python, "-c", "import pyatspi"}, 20s)) GTEST_SKIP() << "python3-pyatspi is not installed";
  const std::string script = std::string(KORVANE_SOURCE_DIR) + "/tests/shell/atspi_tree.py";
  const auto trees = [&] { return output_of({python, script, std::to_string(getpid())}, 30s).value_or("null"); };
  const auto item = [](const char* name, int level, json expanded) {
    return json{{"name", name}, {"level", level}, {"expanded", expanded}};
  };
  bool focused = false;
  for (int attempt = 0; attempt < 5 && !focused; ++attempt) {
    click(window_, folder_button("Projets"));
    focused = spin_until([] { return focused_folder() == R"("Projets")"; }, 1s);
  }
  ASSERT_TRUE(focused) << focused_folder();
  struct TreeStep {
    const char* name;
    // Brings Projets to the state the step reads.
    std::function<void()> act;
    json items;
  };
  const TreeStep steps[] = {
      {"Projets closed",
       [&] {
         if (projets_expanded() == R"("true")") press({GDK_KEY_Left});
       },
       json::array({item("Projets 0", 1, false)})},
      {"Projets open", [&] { press({GDK_KEY_Right}); },
       json::array({item("Projets 0", 1, true), item("Archives 0", 2, nullptr)})},
  };
  for (const TreeStep& step : steps) {
    step.act();
    const json expected = json::array({{{"name", "Dossiers"}, {"items", step.items}}});
    std::string read;
    // The accessible tree follows the page's a moment later.
    spin_until([&] { return json::parse(read = trees(), nullptr, false) == expected; }, 20s);
    EXPECT_EQ(json::parse(read, nullptr, false), expected) << step.name << ": " << read;
  }
}

}  // namespace
}  // namespace korvane::shell

int main(int argc, char** argv) { return korvane::shell::run_window_tests(argc, argv, korvane::shell::g_homes); }
