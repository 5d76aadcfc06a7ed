// The real window under a virtual X server (ctest runs it through
// `xvfb-run -a`): the embedded page loads on its own origin, commands and
// events cross the real bridge, the security policy holds, and the window
// shows something. A stand-in dispatcher answers the commands.
//
// Options: --screenshot=PATH keeps the window's picture as a PNG.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/embedded_assets.h"
#include "shell/gtk_event_sink.h"
#include "shell/main_window.h"
#include "support/temp_dir.h"
#include "main_loop.h"
#include "x_pointer.h"

namespace korvane::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string g_screenshot_path;
// The XDG homes of the run, set before GTK and GLib read them.
std::string g_homes;

constexpr const char* kFixedStatus =
    R"({"isFirstRun":true,"passwordConfigured":false,"isLocked":false,)"
    R"("database":{"schemaVersion":5,"integrity":"ok","recoveredFromBackup":false},)"
    R"("settings":{"theme":"dark","language":"fr","indexing":{"watchChanges":true,)"
    R"("rescanOnStartup":true,"includeHiddenFiles":false,"includeSystemFiles":false,)"
    R"("followReparsePoints":false},"behavior":{"openOnDoubleClick":true,)"
    R"("confirmBeforeRemove":true},"updatedAt":null},"stats":{"totalItems":0,)"
    R"("untaggedItems":0,"favoriteItems":0,"missingItems":0,"totalTags":0},)"
    R"("indexerStatus":{"state":"idle","activeScanId":null,"pendingChanges":0,)"
    R"("lastReconciledAt":null,"message":"smoke-status-7341"}})";

// Answers a handful of names the way the real dispatcher would: at once, from
// a worker thread later, with an AppError, or not at all.
class StandInDispatcher final : public ipc::CommandHandler {
 public:
  ~StandInDispatcher() override {
    for (std::thread& worker : workers_) worker.join();
  }

  bool invoke(std::string_view command, std::string_view args_json, ipc::Reply reply) override {
    {
      std::lock_guard lock(mutex_);
      seen_.emplace_back(command);
    }
    if (command == "initialize_app") {
      reply({true, kFixedStatus});
    } else if (command == "list_tags" || command == "list_virtual_folders") {
      // What the page asks next on a cold start that is not locked.
      reply({true, "[]"});
    } else if (command == "query_items") {
      reply({true, R"({"items":[],"total":0,"nextCursor":null,"parsedSearch":{"filters":[],"diagnostics":[]}})"});
    } else if (command == "echo_args") {
      reply({true, std::string(args_json)});
    } else if (command == "fail_not_found") {
      reply({false, R"({"code":"notFound","context":{"entity":"item","id":9},)"
                    R"("internalCause":null,"message":"L’élément demandé n’existe plus.","recoverable":true})"});
    } else if (command == "answer_later") {
      workers_.emplace_back([reply = std::move(reply)] {
        std::this_thread::sleep_for(50ms);
        reply({true, R"("from a worker")"});
      });
    } else if (command == "never_answer") {
      // The reply is dropped without a word.
    } else {
      return false;
    }
    return true;
  }

  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
  std::vector<std::thread> workers_;
};

class SmokeWindow {
 public:
  SmokeWindow() {
    auto built = build_app_context(embedded_assets());
    if (!built) throw std::runtime_error("the application context does not build");
    context_ = std::move(*built);
    window_ = MainWindow::create(context_, dispatcher_, default_webview_storage(context_.package.identifier));
    sink_.attach(window_.get());
    g_signal_connect(window_->web_view(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       auto* smoke = static_cast<SmokeWindow*>(self);
                       if (event != WEBKIT_LOAD_FINISHED || smoke->loaded_) return;
                       smoke->loaded_ = true;
                       smoke->folder_at_load_ = std::filesystem::exists(smoke->data_folder());
                     }),
                     this);
  }
  ~SmokeWindow() {
    sink_.detach(window_.get());
    g_signal_handlers_disconnect_by_data(window_->web_view(), this);
  }

  MainWindow& window() { return *window_; }
  WebKitWebView* view() { return window_->web_view(); }
  StandInDispatcher& dispatcher() { return dispatcher_; }
  GtkEventSink& sink() { return sink_; }
  const AppContext& context() const { return context_; }
  bool loaded() const { return loaded_; }
  bool data_folder_existed_at_load() const { return folder_at_load_; }
  std::string data_folder() const { return g_homes + "/data/" + context_.package.identifier; }
  std::string webview_folder() const { return g_homes + "/state/" + context_.package.identifier + "/webview"; }

  std::string run_js(const std::string& body) { return run_js_in(view(), body); }

  // The text that `body` returns, decoded.
  std::string page_text(const std::string& body) {
    const std::string answer = run_js(body);
    json value = json::parse(answer, nullptr, false);
    return value.is_string() ? value.get<std::string>() : "not a text: " + answer;
  }

 private:
  AppContext context_;
  StandInDispatcher dispatcher_;
  GtkEventSink sink_;
  std::unique_ptr<MainWindow> window_;
  bool loaded_ = false;
  bool folder_at_load_ = false;
};

class WindowSmoke : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new SmokeWindow();
    ASSERT_TRUE(spin_until([] { return shared_->loaded(); })) << "the page never finished loading";
    // The front end asks for initialize_app as soon as it mounts and shows
    // the screen the answer calls for: the first full trip through the bridge.
    ASSERT_TRUE(spin_until([] {
      return shared_->run_js("return document.querySelector('[data-screen=\"welcome\"]') !== null;") == "true";
    })) << "the front end never showed the welcome screen";
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  SmokeWindow& w() { return *shared_; }

  static SmokeWindow* shared_;
};
SmokeWindow* WindowSmoke::shared_ = nullptr;

TEST_F(WindowSmoke, PageRunsOnItsOwnSecureOriginWithTheBridge) {
  EXPECT_EQ(std::string(webkit_web_view_get_uri(w().view())), "korvane://app/index.html");
  EXPECT_EQ(w().run_js("return [window.isSecureContext, typeof crypto.randomUUID(), document.title,"
                       " typeof window.__KORVANE__.invoke, Object.isFrozen(window.__KORVANE__)];"),
            R"([true,"string","Korvane","function",true])");
  // The stylesheet and the module script came from the embedded table.
  EXPECT_EQ(w().run_js("return getComputedStyle(document.body).margin;"), R"("0px")");
}

TEST_F(WindowSmoke, FrontEndShowsTheScreenTheDispatcherAnswered) {
  // A first run with an empty library welcomes, in the theme the status stored.
  EXPECT_EQ(w().run_js("return [document.querySelector('[data-screen]').dataset.screen,"
                       " document.documentElement.classList.contains('dark'), document.documentElement.lang];"),
            R"(["welcome",true,"fr"])");
  // A cold start: the status, then the tags and the first page, then the
  // folder list and the first page again once the library is ready.
  const std::vector<std::string> cold_start = {"initialize_app", "list_tags", "query_items", "list_virtual_folders",
                                               "query_items"};
  // The last two follow the ready screen's first effects, which may come just after it shows.
  ASSERT_TRUE(spin_until([&] { return w().dispatcher().seen().size() >= cold_start.size(); }, 5s));
  const std::vector<std::string> seen = w().dispatcher().seen();
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + cold_start.size()), cold_start);
}

TEST_F(WindowSmoke, CommandsRoundTripWithTheirAnswersUnchanged) {
  // Quotes, a line separator and a closing script tag cross as data, and the
  // answer's text reaches the page unchanged (key order included): the
  // arguments reach the dispatcher as the page wrote them.
  EXPECT_EQ(w().page_text(R"(
      const input = {text: 'l’été "</script>\u2028${x}`', ids: [1, 9007199254740991], none: null};
      return JSON.stringify(await window.__KORVANE__.invoke('echo_args', {input}));)"),
            "{\"input\":{\"text\":\"l’été \\\"</script>\u2028${x}`\","
            "\"ids\":[1,9007199254740991],\"none\":null}}");
  EXPECT_EQ(w().run_js("return await window.__KORVANE__.invoke('answer_later', {});"), R"("from a worker")");
  EXPECT_EQ(w().page_text(R"(
      try { await window.__KORVANE__.invoke('fail_not_found', {}); return 'resolved'; }
      catch (error) { return JSON.stringify([error instanceof Error, error]); })"),
            R"([false,{"code":"notFound","context":{"entity":"item","id":9},"internalCause":null,)"
            R"("message":"L’élément demandé n’existe plus.","recoverable":true}])");

  // Refusals by the shell itself reject with a plain text.
  struct Refusal {
    const char* call;
    const char* contains;
  };
  for (const Refusal& r : {Refusal{"invoke('no_such_command', {})", "is not known"},
                           Refusal{"invoke('never_answer', {})", "without an answer"},
                           Refusal{"invoke('plugin:window|set_title', {label: 'main', value: 'x'})",
                                   "not permitted"},
                           Refusal{"invoke('plugin:window|internal_toggle_maximize', {label: 'main'})",
                                   "not permitted"},
                           Refusal{"invoke('plugin:opener|open_url', {url: 'https://example.com'})",
                                   "not permitted"},
                           Refusal{"invoke('plugin:window|minimize', {label: 'settings'})", "no such window"},
                           Refusal{"invoke('plugin:event|listen', {event: 'a b'})", "not valid"}}) {
    SCOPED_TRACE(r.call);
    const std::string answer = w().run_js(std::string("try { await window.__KORVANE__.") + r.call +
                                          "; return 'resolved'; } catch (error) { return typeof error === "
                                          "'string' ? error : 'not a text: ' + error; }");
    EXPECT_NE(answer.find(r.contains), std::string::npos) << answer;
  }
  EXPECT_EQ(w().run_js("return await window.__KORVANE__.invoke('plugin:window|is_maximized', {label: 'main'});"),
            "false");
}

TEST_F(WindowSmoke, EventsReachOnlyTheirListenersInOrder) {
  // Names of the test's own: the page's root reads the product's events as
  // real payloads.
  ASSERT_EQ(w().run_js(R"(
      window.smokeEvents = [];
      window.smokeStop = await window.__KORVANE__.listen('korvane://smoke-test',
          (payload) => window.smokeEvents.push(payload));
      return 'listening';)"),
            R"("listening")");
  std::thread emitter([this] {
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(w().sink().emit("korvane://smoke-test",
                                  json{{"n", i}, {"text", "'); alert(1); ('\u2028</script>"}}.dump()));
    ASSERT_TRUE(w().sink().emit("korvane://smoke-other", R"({"n":-1})"));
  });
  emitter.join();
  ASSERT_TRUE(spin_until([&] { return w().run_js("return window.smokeEvents.length;") == "20"; }));
  EXPECT_EQ(w().run_js("return window.smokeEvents.map((e) => e.n).join(',');"),
            R"("0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19")");
  EXPECT_EQ(w().run_js("return window.smokeEvents[0].text === \"'); alert(1); ('\\u2028</script>\";"), "true");

  // Once the listener is gone nothing more arrives.
  w().run_js("window.smokeStop(); return null;");
  spin_for(100ms);
  ASSERT_TRUE(w().sink().emit("korvane://smoke-test", R"({"n":99})"));
  spin_for(300ms);
  EXPECT_EQ(w().run_js("return window.smokeEvents.length;"), "20");
}

TEST_F(WindowSmoke, InlineScriptIsBlockedByThePolicy) {
  EXPECT_EQ(w().run_js(R"(
      window.inlineRan = false;
      const violation = new Promise((resolve) => document.addEventListener('securitypolicyviolation',
          (event) => resolve(event.violatedDirective), {once: true}));
      const script = document.createElement('script');
      script.textContent = 'window.inlineRan = true;';
      document.head.appendChild(script);
      const directive = await Promise.race([violation,
          new Promise((resolve) => setTimeout(() => resolve('no violation'), 3000))]);
      return [directive.startsWith('script-src'), window.inlineRan];)"),
            "[true,false]");
}

TEST_F(WindowSmoke, PolicyLetsDataImagesInAndKeepsFramesOut) {
  // Thumbnails arrive as PNG data URLs; frames and objects have no place.
  EXPECT_EQ(w().run_js(R"(
      const image = new Image();
      image.src = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQ'
          + 'DwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
      const shown = await new Promise((resolve) => { image.onload = () => resolve(true);
                                                      image.onerror = () => resolve(false); });
      const violation = new Promise((resolve) => document.addEventListener('securitypolicyviolation',
          (event) => resolve(event.violatedDirective), {once: true}));
      const frame = document.createElement('iframe');
      frame.src = 'korvane://app/index.html';
      document.body.append(frame);
      const directive = await Promise.race([violation,
          new Promise((resolve) => setTimeout(() => resolve('no violation'), 3000))]);
      frame.remove();
      return [shown, directive];)"),
            R"([true,"frame-src"])");
}

TEST_F(WindowSmoke, PageCannotLeaveItsOriginNorOpenWindows) {
  EXPECT_EQ(w().run_js(R"(
      const opened = window.open('https://example.com/', '_blank');
      location.href = 'https://example.com/elsewhere';
      await new Promise((resolve) => setTimeout(resolve, 500));
      return [opened === null, location.href];)"),
            R"([true,"korvane://app/index.html"])");
  EXPECT_EQ(std::string(webkit_web_view_get_uri(w().view())), "korvane://app/index.html");
}

TEST_F(WindowSmoke, WindowIsTheUndecoratedMainWindow) {
  GtkWindow* window = w().window().window();
  EXPECT_STREQ(gtk_window_get_title(window), "Korvane");
  EXPECT_FALSE(gtk_window_get_decorated(window));
  EXPECT_TRUE(gtk_window_get_resizable(window));
  GdkPixbuf* icon = gtk_window_get_icon(window);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  int width = 0;
  int height = 0;
  gtk_window_get_size(window, &width, &height);
  EXPECT_EQ(width, 1240);
  EXPECT_EQ(height, 820);
  // Centred on the 1600x1000 screen.
  int x = 0;
  int y = 0;
  gtk_window_get_position(window, &x, &y);
  EXPECT_NEAR(x, (1600 - 1240) / 2, 2);
  EXPECT_NEAR(y, (1000 - 820) / 2, 2);
}

TEST_F(WindowSmoke, ResizingTellsThePageAndStopsAtTheMinimum) {
  ASSERT_EQ(w().run_js(R"(
      window.smokeSizes = [];
      await window.__KORVANE__.listen('shell://window-resized', (size) => window.smokeSizes.push(size));
      return 'listening';)"),
            R"("listening")");
  GtkWindow* window = w().window().window();
  gtk_window_resize(window, 1300, 900);
  ASSERT_TRUE(spin_until([&] {
    return w().run_js("return window.smokeSizes.some((s) => s.width === 1300 && s.height === 900);") == "true";
  }));
  gtk_window_resize(window, 400, 300);
  spin_for(500ms);
  int width = 0;
  int height = 0;
  gtk_window_get_size(window, &width, &height);
  EXPECT_GE(width, 980);
  EXPECT_GE(height, 640);
  gtk_window_resize(window, 1240, 820);
  EXPECT_TRUE(spin_until([&] {
    return w().run_js("const last = window.smokeSizes[window.smokeSizes.length - 1];"
                      " return last.width === 1240 && last.height === 820;") == "true";
  }));
}

struct Picture {
  double deviation = 0;     // of the luminance
  std::size_t colours = 0;  // distinct, counted up to 64
  double unpainted = 1;     // share of pure black pixels: the X window's own background
  std::size_t digest = 0;   // tells two pictures apart
};

// What the X server shows of the window, saved as PNG when `path` is given.
Picture take_picture(GdkWindow* window, const std::string& path) {
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
  if (shot == nullptr) return {};
  if (!path.empty()) gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const int width = gdk_pixbuf_get_width(shot);
  const int height = gdk_pixbuf_get_height(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  double sum = 0;
  double squares = 0;
  double black = 0;
  std::size_t digest = 14695981039346656037u;
  std::set<std::uint32_t> colours;
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      const guchar* p = pixels + row * stride + column * channels;
      const double luma = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
      sum += luma;
      squares += luma * luma;
      if (colours.size() < 64) colours.insert((p[0] << 16) | (p[1] << 8) | p[2]);
      if (p[0] == 0 && p[1] == 0 && p[2] == 0) ++black;
      digest = digest * 1099511628211u ^ ((p[0] << 16) | (p[1] << 8) | p[2]);
    }
  }
  g_object_unref(shot);
  const double count = static_cast<double>(width) * height;
  const double mean = sum / count;
  return Picture{std::sqrt(std::max(0.0, squares / count - mean * mean)), colours.size(), black / count,
                 digest};
}

TEST_F(WindowSmoke, WindowShowsThePage) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(w().window().window()));
  ASSERT_NE(window, nullptr);
  // A blank or single-colour window has no spread, text on a background has
  // plenty; a window the page has not painted whole shows the X server's
  // black. A busy machine may take a while to paint: the picture counts once
  // it no longer changes.
  Picture picture;
  EXPECT_TRUE(spin_until([&] {
    const std::size_t previous = picture.digest;
    spin_for(200ms);
    picture = take_picture(window, g_screenshot_path);
    return picture.digest == previous && picture.deviation > 3.0 && picture.colours >= 8 &&
           picture.unpainted < 0.01;
  }, 20s)) << "deviation " << picture.deviation << ", colours " << picture.colours << ", unpainted "
           << picture.unpainted;
}

TEST_F(WindowSmoke, LocalStorageLastsOutsideTheDataFolder) {
  EXPECT_EQ(w().run_js("localStorage.setItem('korvane-ui-v1', '{\"state\":{}}');"
                       " return localStorage.getItem('korvane-ui-v1');"),
            R"("{\"state\":{}}")");
  // The web view writes it to a database of the page's origin a moment later.
  auto stored = [&] {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(w().webview_folder(), error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (it->path().filename().string().starts_with("localstorage")) return true;
    }
    return false;
  };
  EXPECT_TRUE(spin_until(stored, 15s));
  // The data folder is initialize_app's to create, owner-only; the web view
  // made none, neither when the page loaded nor when it stored.
  EXPECT_FALSE(w().data_folder_existed_at_load());
  EXPECT_FALSE(std::filesystem::exists(w().data_folder()));
}

// Drives the real pointer of the X server, as a person would.
class Pointer {
 public:
  void move_to(int x, int y) {
    x_pointer_move(x, y);
    spin_for(30ms);
  }
  // Moves in small steps, as a hand does, so every window on the way sees it.
  void glide_to(int x, int y) {
    int from_x = 0;
    int from_y = 0;
    GdkDevice* device = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    gdk_device_get_position(device, nullptr, &from_x, &from_y);
    for (int step = 1; step <= 12; ++step)
      move_to(from_x + (x - from_x) * step / 12, from_y + (y - from_y) * step / 12);
  }
  void button(bool down) {
    x_pointer_button(down);
    spin_for(50ms);
  }
};

// A small window of "another application" that offers two files.
class FileDragSource {
 public:
  FileDragSource() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window_), 100, 100);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window_), box);
    GtkTargetEntry uri_list{const_cast<char*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(offer_files), nullptr);
    gtk_widget_show_all(window_);
    gtk_window_move(GTK_WINDOW(window_), 1480, 10);
    spin_for(300ms);
  }
  ~FileDragSource() { gtk_widget_destroy(window_); }
  static void offer_files(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint) {
    const char* uris[] = {"file:///srv/docs/rapport%20final.pdf", "file:///srv/docs/%C3%A9t%C3%A9.jpg",
                          nullptr};
    gtk_selection_data_set_uris(data, const_cast<char**>(uris));
  }
  static constexpr int kX = 1530;
  static constexpr int kY = 60;

 private:
  GtkWidget* window_;
};

TEST_F(WindowSmoke, FilesDraggedInBecomeDragDropEvents) {
  ASSERT_EQ(w().run_js(R"(
      window.smokeDrags = [];
      for (const name of ['enter', 'over', 'drop', 'leave']) {
        await window.__KORVANE__.listen('shell://drag-' + name,
            (payload) => window.smokeDrags.push([name, payload]));
      }
      window.smokePageDrops = 0;
      document.addEventListener('drop', () => window.smokePageDrops++);
      return 'listening';)"),
            R"("listening")");
  FileDragSource source;
  Pointer pointer;
  int left = 0;
  int top = 0;
  gtk_window_get_position(w().window().window(), &left, &top);

  // Dragged in and dropped.
  pointer.move_to(FileDragSource::kX, FileDragSource::kY);
  pointer.button(true);
  pointer.glide_to(left + 600, top + 400);
  // Released only once the window took the drag, however slow the machine.
  auto entered = [&] {
    return w().run_js("return window.smokeDrags.some(([name]) => name === 'enter');") == "true";
  };
  ASSERT_TRUE(spin_until(entered, 10s));
  pointer.glide_to(left + 620, top + 420);
  pointer.button(false);
  ASSERT_TRUE(spin_until([&] {
    return w().run_js("return window.smokeDrags.some(([name]) => name === 'drop');") == "true";
  }, 10s)) << w().run_js("return window.smokeDrags;");
  const json drags = json::parse(w().run_js("return window.smokeDrags;"));
  ASSERT_GE(drags.size(), 3u) << drags.dump();
  const json expected_paths = {"/srv/docs/rapport final.pdf", "/srv/docs/été.jpg"};
  EXPECT_EQ(drags.front()[0], "enter");
  EXPECT_EQ(drags.front()[1]["paths"], expected_paths);
  EXPECT_EQ(drags.back()[0], "drop");
  EXPECT_EQ(drags.back()[1]["paths"], expected_paths);
  EXPECT_NEAR(drags.back()[1]["position"]["x"].get<double>(), 620, 2);
  EXPECT_NEAR(drags.back()[1]["position"]["y"].get<double>(), 420, 2);
  for (std::size_t i = 1; i + 1 < drags.size(); ++i) EXPECT_EQ(drags[i][0], "over") << drags.dump();
  // The page itself never saw the files.
  EXPECT_EQ(w().run_js("return window.smokePageDrops;"), "0");

  // Dragged in and taken back out: enter, then leave.
  w().run_js("window.smokeDrags = []; return null;");
  pointer.move_to(FileDragSource::kX, FileDragSource::kY);
  pointer.button(true);
  pointer.glide_to(left + 600, top + 400);
  ASSERT_TRUE(spin_until(entered, 10s));
  pointer.glide_to(FileDragSource::kX, FileDragSource::kY);
  pointer.button(false);
  ASSERT_TRUE(spin_until([&] {
    return w().run_js("return window.smokeDrags.some(([name]) => name === 'leave');") == "true";
  }, 10s)) << w().run_js("return window.smokeDrags;");
  spin_for(300ms);
  const json out = json::parse(w().run_js("return window.smokeDrags.map(([name]) => name);"));
  EXPECT_EQ(out.front(), "enter");
  EXPECT_EQ(out.back(), "leave");
  EXPECT_EQ(std::count(out.begin(), out.end(), "drop"), 0) << out.dump();
}

TEST_F(WindowSmoke, DragsInsideThePageStayThePages) {
  ASSERT_EQ(w().run_js(R"(
      window.smokeDrags = [];
      const item = document.createElement('div');
      item.draggable = true;
      item.textContent = 'item';
      item.style.cssText = 'position:fixed;left:100px;top:100px;width:120px;height:40px;background:#888';
      item.addEventListener('dragstart', (event) => {
        event.dataTransfer.setData('application/x-korvane-item-ids', '[1,2]');
        window.smokeDragStarted = true;
      });
      const target = document.createElement('div');
      target.style.cssText = 'position:fixed;left:500px;top:300px;width:200px;height:200px;background:#ccc';
      target.addEventListener('dragover', (event) => {
        event.preventDefault();
        window.smokeOverTarget = true;
      });
      target.addEventListener('drop', (event) => {
        event.preventDefault();
        window.smokeDropped = event.dataTransfer.getData('application/x-korvane-item-ids');
      });
      document.body.append(item, target);
      return 'ready';)"),
            R"("ready")");
  spin_for(200ms);
  Pointer pointer;
  int left = 0;
  int top = 0;
  gtk_window_get_position(w().window().window(), &left, &top);
  pointer.move_to(left + 160, top + 120);
  pointer.button(true);
  pointer.glide_to(left + 200, top + 140);
  ASSERT_TRUE(spin_until([&] { return w().run_js("return window.smokeDragStarted === true;") == "true"; }, 10s));
  pointer.glide_to(left + 600, top + 400);
  ASSERT_TRUE(spin_until([&] {
    pointer.move_to(left + 600 + std::rand() % 5, top + 400);
    return w().run_js("return window.smokeOverTarget === true;") == "true";
  }, 10s));
  pointer.button(false);
  EXPECT_TRUE(spin_until([&] { return w().run_js("return window.smokeDropped ?? null;") == R"("[1,2]")"; }, 10s))
      << w().run_js("return window.smokeDropped ?? null;");
  EXPECT_EQ(w().run_js("return window.smokeDrags.length;"), "0");
}

TEST_F(WindowSmoke, PageMovesTheWindowAndTheEdgesResizeIt) {
  GtkWindow* window = w().window().window();
  ASSERT_EQ(w().run_js(R"(
      window.smokeBar = document.createElement('div');
      smokeBar.style.cssText = 'position:fixed;left:300px;top:40px;width:400px;height:30px;background:#444';
      smokeBar.addEventListener('mousedown', () => window.__KORVANE__.invoke('plugin:window|start_dragging',
          {label: 'main'}).then(() => { window.smokeMoving = true; }));
      document.body.append(smokeBar);
      return 'ready';)"),
            R"("ready")");
  spin_for(200ms);
  Pointer pointer;
  int left = 0;
  int top = 0;
  gtk_window_get_position(window, &left, &top);

  pointer.move_to(left + 400, top + 50);
  pointer.button(true);
  // The page's request must arrive while the button is still held.
  ASSERT_TRUE(spin_until([&] { return w().run_js("return window.smokeMoving === true;") == "true"; }, 10s));
  pointer.glide_to(left + 460, top + 90);
  pointer.button(false);
  int moved_left = 0;
  int moved_top = 0;
  spin_until([&] {
    gtk_window_get_position(window, &moved_left, &moved_top);
    return moved_left != left;
  }, 3s);
  EXPECT_NEAR(moved_left - left, 60, 3);
  EXPECT_NEAR(moved_top - top, 40, 3);

  // The right edge belongs to the frame: a press there resizes.
  int width = 0;
  int height = 0;
  gtk_window_get_size(window, &width, &height);
  pointer.move_to(moved_left + width - 2, moved_top + 300);
  pointer.button(true);
  pointer.glide_to(moved_left + width + 78, moved_top + 300);
  pointer.button(false);
  int new_width = 0;
  spin_until([&] {
    gtk_window_get_size(window, &new_width, &height);
    return new_width != width;
  }, 3s);
  EXPECT_NEAR(new_width - width, 80, 3);

  w().run_js("smokeBar.remove(); return null;");
  gtk_window_resize(window, 1240, 820);
  gtk_window_move(window, left, top);
  spin_for(300ms);
}

// The file chooser the shell opened, once it is on screen.
GtkWidget* shown_file_chooser() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* node = windows; node != nullptr; node = node->next) {
    GtkWidget* candidate = GTK_WIDGET(node->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(candidate) && gtk_widget_get_mapped(candidate)) found = candidate;
  }
  g_list_free(windows);
  return found;
}

TEST_F(WindowSmoke, NativeDialogsAnswerWithPathsOrNull) {
  const std::string folder = g_homes + "/dialogs";
  std::filesystem::create_directories(folder);
  const std::string first = folder + "/a.korvane-backup";
  const std::string second = folder + "/b é.korvane-backup";
  for (const std::string& file : {first, second}) std::fclose(std::fopen(file.c_str(), "w"));

  // The chooser lists the folder in the background and selects once listed.
  auto choose = [&](const std::string& path) {
    return [&folder, path](GtkFileChooser* chooser) {
      gtk_file_chooser_set_current_folder(chooser, folder.c_str());
      spin_until([&] {
        gtk_file_chooser_select_filename(chooser, path.c_str());
        g_autofree char* chosen = gtk_file_chooser_get_filename(chooser);
        return chosen != nullptr && path == chosen;
      }, 5s);
    };
  };
  struct Case {
    const char* name;
    std::string call;
    std::function<void(GtkFileChooser*)> act;  // then accepted; none: cancelled
    json expected;
  };
  const Case cases[] = {
      {"files, cancelled",
       "invoke('plugin:dialog|open', {options: {title: 'Ajouter des fichiers', multiple: true, directory: false}})",
       nullptr, nullptr},
      {"files, one chosen: still a list",
       "invoke('plugin:dialog|open', {options: {title: 'Ajouter des fichiers', multiple: true, directory: false}})",
       choose(first), json{first}},
      {"backup to restore: one path",
       "invoke('plugin:dialog|open', {options: {title: 'Restaurer', multiple: false, directory: false, "
       "filters: [{name: 'Sauvegarde Korvane', extensions: ['korvane-backup']}]}})",
       choose(second), json(second)},
      {"save, proposed name in a folder",
       "invoke('plugin:dialog|save', {options: {title: 'Créer une sauvegarde', defaultPath: '" + folder +
           "/Korvane.korvane-backup'}})",
       [](GtkFileChooser*) {}, json(folder + "/Korvane.korvane-backup")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(w().run_js("window.smokeChosen = undefined; window.__KORVANE__." + c.call +
                         ".then((value) => { window.smokeChosen = value; }, (error) => { window.smokeChosen = "
                         "'rejected: ' + error; }); return null;"),
              "null");
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(spin_until([&] { return (dialog = shown_file_chooser()) != nullptr; }, 5s));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), w().window().window());
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    if (c.act) {
      c.act(GTK_FILE_CHOOSER(dialog));
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    } else {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    }
    ASSERT_TRUE(spin_until([&] { return w().run_js("return window.smokeChosen !== undefined;") == "true"; }, 5s));
    EXPECT_EQ(json::parse(w().run_js("return window.smokeChosen;")), c.expected);
  }
}

TEST_F(WindowSmoke, PageClosesItsWindow) {
  StandInDispatcher dispatcher;
  std::unique_ptr<MainWindow> second = MainWindow::create(w().context(), dispatcher, WebViewStorage{});
  bool closed = false;
  second->set_on_closed([&] { closed = true; });
  WebKitWebView* view = second->web_view();
  ASSERT_TRUE(spin_until(
      [&] { return run_js_in(view, "return document.querySelector('[data-screen=\"welcome\"]') !== null;") == "true"; }));
  // The window may be gone before the page's own answer gets back, so that
  // answer proves nothing either way.
  run_js_in(view, "window.__KORVANE__.invoke('plugin:window|close', {label: 'main'}); return null;");
  EXPECT_TRUE(spin_until([&] { return closed; }, 5s));
  EXPECT_EQ(second->window(), nullptr);
  EXPECT_EQ(second->web_view(), nullptr);
}

TEST_F(WindowSmoke, ForeignPageGetsNoBridge) {
  // Loaded by the embedding code itself, which the navigation rule still
  // sees: the web view stays on the embedded page.
  webkit_web_view_load_html(w().view(), "<p>foreign</p>", "https://example.com/");
  spin_for(1s);
  EXPECT_EQ(std::string(webkit_web_view_get_uri(w().view())), "korvane://app/index.html");
  EXPECT_EQ(w().run_js("return document.querySelector('[data-screen=\"welcome\"]') !== null;"), "true");
}

// The native tooltip window, while one is on screen.
bool tooltip_shown() {
  bool shown = false;
  GList* windows = gtk_window_list_toplevels();
  for (GList* node = windows; node != nullptr; node = node->next) {
    GtkWindow* candidate = GTK_WINDOW(node->data);
    if (gtk_window_get_type_hint(candidate) == GDK_WINDOW_TYPE_HINT_TOOLTIP &&
        gtk_widget_get_mapped(GTK_WIDGET(candidate)))
      shown = true;
  }
  g_list_free(windows);
  return shown;
}

// What the window manager sends when the window is maximised or restored.
void tell_window_state(GtkWindow* window, GdkWindowState state) {
  GdkEvent* event = gdk_event_new(GDK_WINDOW_STATE);
  event->window_state.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
  event->window_state.changed_mask = GDK_WINDOW_STATE_MAXIMIZED;
  event->window_state.new_window_state = state;
  gtk_widget_event(GTK_WIDGET(window), event);
  gdk_event_free(event);
}

// Last of the suite: it plays the window manager's part, which no other test expects.
TEST_F(WindowSmoke, WindowStateChangesHideThePageTooltip) {
  GtkWindow* window = w().window().window();
  ASSERT_EQ(w().run_js(R"(
      window.smokeTip = document.createElement('button');
      smokeTip.title = 'Agrandir la fenêtre';
      smokeTip.style.cssText = 'position:fixed;left:300px;top:200px;width:120px;height:40px;z-index:99';
      document.body.append(smokeTip);
      return 'ready';)"),
            R"("ready")");
  spin_for(200ms);
  int left = 0;
  int top = 0;
  gtk_window_get_position(window, &left, &top);
  Pointer pointer;
  pointer.glide_to(left + 360, top + 220);
  ASSERT_TRUE(spin_until(tooltip_shown, 10s)) << "the page's tooltip never showed";

  // Nothing moves the pointer: the state change alone takes the tooltip away.
  tell_window_state(window, GDK_WINDOW_STATE_MAXIMIZED);
  EXPECT_TRUE(spin_until([] { return !tooltip_shown(); }, 3s)) << "the tooltip stayed after the state changed";
  tell_window_state(window, static_cast<GdkWindowState>(0));

  // The next title under the pointer shows its tooltip again (a hover the
  // page missed under load is tried once more).
  bool back = false;
  for (int attempt = 0; attempt < 3 && !back; ++attempt) {
    pointer.glide_to(left + 600, top + 500);
    spin_for(300ms);
    pointer.glide_to(left + 360, top + 220);
    back = spin_until(tooltip_shown, 5s);
  }
  EXPECT_TRUE(back) << "no tooltip came back";
  pointer.glide_to(left + 600, top + 500);
  EXPECT_TRUE(spin_until([] { return !tooltip_shown(); }, 5s));
  w().run_js("smokeTip.remove(); return null;");
  spin_for(300ms);
}

}  // namespace
}  // namespace korvane::shell

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--screenshot=")) korvane::shell::g_screenshot_path = arg.substr(13);
  }
  korvane::testing::TempDir homes;
  korvane::shell::g_homes = homes.path();
  for (const auto& [variable, folder] : {std::pair{"XDG_DATA_HOME", "/data"}, std::pair{"XDG_STATE_HOME", "/state"},
                                         std::pair{"XDG_CACHE_HOME", "/cache"}}) {
    setenv(variable, (homes.path() + folder).c_str(), 1);
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display: run this test under xvfb-run\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
