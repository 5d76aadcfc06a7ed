// The item list and the folder tree driven by the X server's own keyboard in
// the real window over the real back end (ctest runs it through
// `xvfb-run -a`): WebKitGTK's key events, focus and scrolling, not only a
// browser's, must carry the keys.
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "shell/main_window.h"
#include "backend_window.h"
#include "main_loop.h"

namespace korvane::shell {
namespace {

using namespace std::chrono_literals;

std::string g_homes;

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

}  // namespace
}  // namespace korvane::shell

int main(int argc, char** argv) { return korvane::shell::run_window_tests(argc, argv, korvane::shell::g_homes); }
