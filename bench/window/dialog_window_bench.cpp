// The dialogs in the real window (GTK 3 + WebKitGTK) over the real back end,
// under a virtual X server: from the X server's key press or click to the
// first grabbed frame of the screen that differs from the one before the
// gesture, for the first opening of each dialog in a fresh window, then the
// median of later ones. Beside each, the page's own time from the key event
// to the frame after the dialog entered the document.
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" build/release/dialog_window_bench [rounds]
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/main_window.h"
#include "backend_window.h"
#include "main_loop.h"
#include "x_pointer.h"

namespace korvane::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string g_homes;
int g_rounds = 5;

struct Frame {
  GdkPixbuf* pixels = nullptr;
  ~Frame() { g_clear_object(&pixels); }
};

// The web view's area of the screen as the X server holds it.
GdkPixbuf* grab(MainWindow* window) {
  GtkWidget* view = GTK_WIDGET(window->web_view());
  int left = 0;
  int top = 0;
  gdk_window_get_origin(gtk_widget_get_window(view), &left, &top);
  return gdk_pixbuf_get_from_window(gdk_get_default_root_window(), left, top, gtk_widget_get_allocated_width(view),
                                    gtk_widget_get_allocated_height(view));
}

// More than a few per cent of a sparse grid of pixels changed: a dialog and
// its backdrop, not a focus ring.
bool differs(GdkPixbuf* before, GdkPixbuf* now) {
  const int width = std::min(gdk_pixbuf_get_width(before), gdk_pixbuf_get_width(now));
  const int height = std::min(gdk_pixbuf_get_height(before), gdk_pixbuf_get_height(now));
  const int channels = gdk_pixbuf_get_n_channels(now);
  const guchar* a = gdk_pixbuf_get_pixels(before);
  const guchar* b = gdk_pixbuf_get_pixels(now);
  int samples = 0;
  int changed = 0;
  for (int y = 0; y < height; y += 9) {
    for (int x = 0; x < width; x += 9) {
      const guchar* p = a + y * gdk_pixbuf_get_rowstride(before) + x * channels;
      const guchar* q = b + y * gdk_pixbuf_get_rowstride(now) + x * channels;
      ++samples;
      if (std::abs(p[0] - q[0]) + std::abs(p[1] - q[1]) + std::abs(p[2] - q[2]) > 24) ++changed;
    }
  }
  return changed * 20 > samples;
}

std::string js(MainWindow* window, const std::string& body) { return run_js_in(window->web_view(), body); }

struct Opener {
  const char* name;
  void (*gesture)(MainWindow*);
};

const Opener kOpeners[] = {
    {"create tag (Ctrl+N)", [](MainWindow*) { press({GDK_KEY_Control_L, GDK_KEY_n}); }},
    {"settings (click)",
     [](MainWindow* window) { click(window, "[...document.querySelectorAll('.sidebar-footer-button')].at(-1)"); }},
    {"create folder (click)", [](MainWindow* window) { click(window, "document.querySelector('.sidebar-add')"); }},
};

// Milliseconds from the gesture to the first changed frame on the screen.
double time_opening(MainWindow* window, const Opener& opener, double& page_ms) {
  js(window,
     "window.__frame = null; const start = performance.now(); const seen = () => requestAnimationFrame(() =>"
     " { window.__frame = performance.now() - window.__gesture; });"
     " window.__gesture = null; document.addEventListener('keydown', () => { if (window.__gesture === null) window.__gesture = performance.now(); },"
     " {capture: true, once: true}); document.addEventListener('pointerdown', () => { if (window.__gesture === null) window.__gesture ="
     " performance.now(); }, {capture: true, once: true});"
     " const observer = new MutationObserver(() => { if (!document.querySelector('[role=\"dialog\"]')) return;"
     " observer.disconnect(); seen(); }); observer.observe(document.body, {childList: true, subtree: true});"
     " return start;");
  spin_for(300ms);
  Frame before{grab(window)};
  // The pointer's move is not the gesture: only the button or the key.
  double screen_ms = -1;
  const auto measure = [&](Clock::time_point start) {
    spin_until(
        [&] {
          Frame now{grab(window)};
          if (now.pixels == nullptr || !differs(before.pixels, now.pixels)) return false;
          screen_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
          return true;
        },
        10s);
  };
  if (opener.gesture == kOpeners[0].gesture) {
    const auto start = Clock::now();
    opener.gesture(window);
    measure(start);
  } else {
    // A click: the pointer moved first, then timed from the button.
    const std::string element = std::string(opener.name).starts_with("settings")
                                    ? "[...document.querySelectorAll('.sidebar-footer-button')].at(-1)"
                                    : "document.querySelector('.sidebar-add')";
    const auto [x, y] = screen_point(window, element);
    x_pointer_move(x, y);
    spin_for(200ms);
    Frame hovered{grab(window)};
    std::swap(before.pixels, hovered.pixels);
    const auto start = Clock::now();
    x_pointer_button(true);
    x_pointer_button(false);
    measure(start);
  }
  spin_until([&] { return js(window, "return window.__frame !== null;") == "true"; }, 10s);
  page_ms = std::atof(js(window, "return window.__frame;").c_str());
  press({GDK_KEY_Escape});
  spin_until([&] { return js(window, "return document.querySelector('[role=\"dialog\"]') === null;") == "true"; }, 10s);
  spin_for(300ms);
  return screen_ms;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

TEST(DialogWindowBench, FirstAndLaterOpenings) {
  MainWindow* window = open_backend_window();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(add_listed_files(window, g_homes + "/documents", {"a.txt", "b.txt", "c.txt"}, 3));
  // The pointer away from the sidebar's rows, whose hover would count.
  x_pointer_move(900, 700);
  spin_for(1s);
  for (const Opener& opener : kOpeners) {
    double page_ms = 0;
    const double first = time_opening(window, opener, page_ms);
    std::printf("%-22s first: screen %7.0f ms, page %6.0f ms\n", opener.name, first, page_ms);
  }
  for (const Opener& opener : kOpeners) {
    std::vector<double> screen;
    std::vector<double> page;
    for (int round = 0; round < g_rounds; ++round) {
      double page_ms = 0;
      screen.push_back(time_opening(window, opener, page_ms));
      page.push_back(page_ms);
    }
    std::printf("%-22s later: screen %7.0f ms (%.0f–%.0f), page %6.0f ms\n", opener.name, median(screen),
                *std::min_element(screen.begin(), screen.end()), *std::max_element(screen.begin(), screen.end()),
                median(page));
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace korvane::shell

int main(int argc, char** argv) {
  if (argc > 1 && argv[1][0] != '-') korvane::shell::g_rounds = std::atoi(argv[1]);
  // The test command's smoke run: one round is enough to show it still runs.
  if (argc > 1 && std::string(argv[1]) == "--smoke") korvane::shell::g_rounds = 1;
  return korvane::shell::run_window_tests(argc, argv, korvane::shell::g_homes);
}
