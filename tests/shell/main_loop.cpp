/*
 * Keeps the default GLib context turning while a test waits, so that GTK and WebKit can work on
 * the same thread. The other two functions wait through spin_until, whose condition may itself
 * call run_js_in and so turn the loop from within.
 */
#include "main_loop.h"

#include <memory>
#include <thread>

namespace korvane::shell {

using namespace std::chrono_literals;

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // Checked after the condition, so one that already holds succeeds even with a zero timeout.
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The iteration does not block; the short sleep comes only when nothing was dispatched.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

void spin_for(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  // The extra second lets the condition, not the timeout, end the wait.
  spin_until([&] { return std::chrono::steady_clock::now() > deadline; }, duration + 1s);
}

std::string run_js_in(WebKitWebView* view, const std::string& body) {
  struct Outcome {
    bool done = false;
    std::string text;
  };
  // Shared with the callback, which may come after a time-out gave up.
  auto outcome = std::make_shared<Outcome>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes over the heap-allocated shared_ptr and frees it when the callback returns.
        std::unique_ptr<std::shared_ptr<Outcome>> out(static_cast<std::shared_ptr<Outcome>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          (*out)->text = std::string("error: ") + error->message;
          g_error_free(error);
        } else {
          char* text = jsc_value_to_json(value, 0);
          (*out)->text = text == nullptr ? "undefined" : text;
          g_free(text);
          g_object_unref(value);
        }
        (*out)->done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  if (!spin_until([&] { return outcome->done; })) return "error: timed out";
  return outcome->text;
}

}  // namespace korvane::shell
