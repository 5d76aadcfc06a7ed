// "Charger la suite" in the real window (GTK 3 + WebKitGTK) over the real back
// end, under a virtual X server: the X server's click on the button, timed in
// the page from the button's pointer press to the frame after the new page's
// last row entered the list, with 100 rows held (a fresh page each round) and
// with 2,000 and more; beside each, medians of when the list was marked busy
// (the click's own render), the frame after that, and when the new rows
// entered the document (the answer and React's render done; the rest is the
// engine's frame).
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" build/release/list_window_bench [rounds] [files]
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/main_window.h"
#include "backend_window.h"
#include "main_loop.h"
#include "x_pointer.h"

namespace korvane::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string g_homes;
int g_rounds = 5;
int g_files = 2600;
// The longer list's length before its timed pages.
int g_many = 2000;
constexpr int kPage = 100;

std::string js(MainWindow* window, const std::string& body) { return run_js_in(window->web_view(), body); }

int row_count(MainWindow* window) {
  return std::atoi(js(window, "return document.querySelectorAll('[data-item-id]').length;").c_str());
}

// Names and sizes as the browser's list bench writes them: mixed words, so
// that the name order interleaves the files.
std::vector<std::string> write_files(const std::string& folder, int count) {
  static const char* const words[] = {"rapport", "Facture", "été",   "projet", "Réunion", "notes",
                                      "budget",  "photo",   "Contrat", "plan", "lettre",  "devis",
                                      "Agenda",  "résumé",  "carte", "liste"};
  static const char* const extensions[] = {"pdf", "txt", "md", "jpg", "docx", "csv", "odt", "png"};
  std::filesystem::create_directories(folder);
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    const std::string path = folder + "/" + words[i % 16] + " " + words[(i * 7) % 16] + " " + std::to_string(i) +
                             "." + extensions[(i * 3) % 8];
    std::ofstream(path) << std::string(static_cast<std::size_t>(i % 97), 'x');
    paths.push_back(path);
  }
  return paths;
}

// In the page: the next press on the button starts the clock, the frame after
// the list's new last row stops it. The last row is looked up without walking
// the list, so that the wait costs the same at every length.
constexpr const char* kProbe = R"JS(
  const list = document.querySelector('.item-list');
  const lastRow = () => list.lastElementChild?.lastElementChild;
  const before = lastRow();
  window.__more = null;
  document.addEventListener('pointerdown', () => {
    const start = performance.now();
    const at = { busy: NaN, busyFrame: NaN, committed: NaN };
    // The list marked busy (the click's render), the frame after it, then
    // the new rows in the document (the answer and React's render done).
    const observer = new MutationObserver(() => {
      if (Number.isNaN(at.busy) && list.getAttribute('aria-busy') === 'true') {
        at.busy = performance.now() - start;
        requestAnimationFrame(() => { at.busyFrame = performance.now() - start; });
      }
      if (lastRow() === before) return;
      observer.disconnect();
      at.committed = performance.now() - start;
      requestAnimationFrame(() => setTimeout(() => {
        window.__more = { total: performance.now() - start, ...at };
      }, 0));
    });
    observer.observe(list, { childList: true, subtree: true, attributes: true, attributeFilter: ['aria-busy'] });
  }, { capture: true, once: true });
  document.querySelector('.item-list-more').scrollIntoView({ block: 'end' });
  return null;
)JS";

struct Figure {
  double total = 0;
  double busy = 0;
  double busy_frame = 0;
  double committed = 0;
};

// One page more through the X server's pointer.
bool next_page(MainWindow* window, Figure& figure) {
  if (js(window, kProbe) != "null") return false;
  spin_for(300ms);
  const auto [x, y] = screen_point(window, "document.querySelector('.item-list-more')");
  x_pointer_move(x, y);
  spin_for(150ms);
  x_pointer_button(true);
  x_pointer_button(false);
  if (!spin_until([&] { return js(window, "return window.__more !== null;") == "true"; }, 20s)) return false;
  const json more = json::parse(js(window, "return window.__more;"), nullptr, false);
  if (!more.is_object()) return false;
  figure.total = more["total"].get<double>();
  const auto number = [&](const char* key) { return more[key].is_number() ? more[key].get<double>() : -1; };
  figure.busy = number("busy");
  figure.busy_frame = number("busyFrame");
  figure.committed = number("committed");
  // The pointer off the list, whose hover would count in the next round.
  x_pointer_move(5, 5);
  spin_for(300ms);
  return true;
}

// Pages loaded through the script's own click, untimed, until `rows` show.
bool load_rows(MainWindow* window, int rows) {
  while (row_count(window) < rows) {
    const int shown = row_count(window);
    js(window, "document.querySelector('.item-list-more').click(); return null;");
    if (!spin_until([&] { return row_count(window) > shown; }, 20s)) return false;
  }
  return true;
}

// A fresh page on the same library: the list back to its first page.
bool reload(MainWindow* window) {
  js(window, "setTimeout(() => location.reload(), 0); return null;");
  spin_for(500ms);
  return spin_until([&] { return row_count(window) == kPage; }, 30s) &&
         spin_until([&] { return js(window, "return document.querySelector('[aria-busy=\"true\"]') === null;") == "true"; },
                    10s);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

void report(const char* what, const std::vector<Figure>& figures) {
  std::vector<double> total;
  std::vector<double> busy;
  std::vector<double> busy_frame;
  std::vector<double> committed;
  for (const Figure& figure : figures) {
    total.push_back(figure.total);
    busy.push_back(figure.busy);
    busy_frame.push_back(figure.busy_frame);
    committed.push_back(figure.committed);
  }
  std::printf("%-34s %6.1f ms (%.1f–%.1f); busy %5.1f, its frame %5.1f, rows in %5.1f ms\n", what, median(total),
              *std::min_element(total.begin(), total.end()), *std::max_element(total.begin(), total.end()),
              median(busy), median(busy_frame), median(committed));
  std::fflush(stdout);
}

TEST(ListWindowBench, NextPageWithFewAndManyRowsHeld) {
  MainWindow* window = open_backend_window();
  ASSERT_NE(window, nullptr);
  const std::vector<std::string> paths = write_files(g_homes + "/documents", g_files);
  ASSERT_EQ(js(window, "await window.__KORVANE__.invoke('add_files', {input: {paths: " + json(paths).dump() +
                           "}}); return null;"),
            "null");
  ASSERT_TRUE(spin_until([&] { return row_count(window) == kPage; }, 120s));
  // The scan's summary closed, the list left to the pointer.
  spin_for(1s);
  js(window,
     "const close = [...document.querySelectorAll('[role=\"dialog\"] button')].find((b) =>"
     " b.getAttribute('aria-label') === 'Fermer' || b.innerText.trim() === 'Fermer'); close?.click(); return null;");
  ASSERT_TRUE(reload(window));
  x_pointer_move(5, 5);

  std::vector<Figure> few;
  for (int round = 0; round < g_rounds; ++round) {
    ASSERT_TRUE(reload(window));
    spin_for(500ms);
    Figure figure;
    ASSERT_TRUE(next_page(window, figure));
    few.push_back(figure);
  }
  report("100 rows held, next page", few);

  ASSERT_TRUE(reload(window));
  ASSERT_TRUE(load_rows(window, g_many));
  spin_for(1s);
  std::vector<Figure> many;
  for (int round = 0; round < g_rounds && row_count(window) < g_files; ++round) {
    Figure figure;
    ASSERT_TRUE(next_page(window, figure));
    many.push_back(figure);
  }
  char label[64];
  std::snprintf(label, sizeof label, "%d–%d rows held, next page", g_many, g_many + (g_rounds - 1) * kPage);
  report(label, many);
}

}  // namespace
}  // namespace korvane::shell

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--smoke") {
    korvane::shell::g_rounds = 1;
    korvane::shell::g_files = 400;
    korvane::shell::g_many = 200;
  } else {
    if (argc > 1 && argv[1][0] != '-') korvane::shell::g_rounds = std::atoi(argv[1]);
    if (argc > 2 && argv[2][0] != '-') korvane::shell::g_files = std::atoi(argv[2]);
  }
  return korvane::shell::run_window_tests(argc, argv, korvane::shell::g_homes);
}
