// The real window over the real back end, for tests driving it with the X
// server's own pointer and keyboard (run under `xvfb-run -a`).
#pragma once

#include <gtk/gtk.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "shell/main_window.h"

namespace korvane::shell {

// The window and its back end as the program runs them, kept for the whole
// run and never destroyed, as the program does; answers once the page shows
// its welcome screen, or null.
MainWindow* open_backend_window();

// Files written under `folder` and added the way a drop adds them, once the
// list shows `listed` rows and no dialog stays over it.
bool add_listed_files(MainWindow* window, const std::string& folder, const std::vector<std::string>& names,
                      int listed);

// Where the middle of an element of the page (a script expression) is on the screen.
std::pair<int, int> screen_point(MainWindow* window, const std::string& element);
void click(MainWindow* window, const std::string& element, unsigned button = 1);
// A chord by keysyms: pressed in order, released in reverse.
void press(std::initializer_list<unsigned long> keys);

// XDG homes in a scratch folder, GTK started, the tests run; `homes` is the
// scratch folder's path while they do.
int run_window_tests(int argc, char** argv, std::string& homes);

}  // namespace korvane::shell
