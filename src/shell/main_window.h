// The window `main`: a GTK window without system frame around one web view
// that shows the embedded front end and is its only way out of the page.
//
// The page reaches the program through one script message channel. Its
// application commands go to the dispatcher; its shell operations
// ("plugin:..." names) run here when the window's capability grants them.
// Everything else the web view could do on its own (leave the embedded
// origin, open windows) is refused.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "ipc/handler.h"
#include "core/result.h"
#include "shell/bridge_call.h"
#include "shell/gtk_event_sink.h"
#include "shell/window_geometry.h"

namespace korvane::shell {

// Where the web view keeps what outlives a run (the page's local storage).
// Empty folders: nothing is kept.
struct WebViewStorage {
  std::string data_dir;
  std::string cache_dir;
};

// $XDG_STATE_HOME/<identifier>/webview and $XDG_CACHE_HOME/<identifier>/webview.
// Not inside the data folder ($XDG_DATA_HOME/<identifier>): the web view
// creates its folders as soon as the page loads, and the data folder must
// not exist before initialize_app creates it owner-only.
WebViewStorage default_webview_storage(std::string_view identifier);

// Who listens to which event, so that only awaited events cross into the page.
class EventSubscriptions {
 public:
  std::uint64_t add(const std::string& event);
  void remove(const std::string& event, std::uint64_t id);
  bool wants(const std::string& event) const;
  void clear();

 private:
  std::map<std::string, std::vector<std::uint64_t>> listeners_;
  std::uint64_t next_id_ = 1;
};

class MainWindow final : public EventTarget {
 public:
  // GTK must be initialised and `context` must outlive the window. The
  // window is shown at once and starts loading the page.
  static std::unique_ptr<MainWindow> create(const AppContext& context, ipc::CommandHandler& handler,
                                            const WebViewStorage& storage);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }
  WebKitWebView* web_view() const { return web_view_; }

  // Called once when the window has been closed and destroyed.
  void set_on_closed(std::function<void()> on_closed) { on_closed_ = std::move(on_closed); }

  // Main thread. Sends the event to the page when the page listens to it.
  void deliver_event(const std::string& event, const std::string& payload_json) override;

 private:
  struct DropState {
    GdkDragContext* context = nullptr;  // the foreign drag under way (a reference)
    bool data_pending = false;          // its file list was asked for, not yet received
    bool entered = false;               // the page was told, with the paths
    bool dropping = false;
    std::vector<std::string> paths;
    guint pending_leave = 0;
    std::optional<Point> position;
  };

  MainWindow(const AppContext& context, ipc::CommandHandler& handler);
  void build(const WebViewStorage& storage);
  void forget_window();

  // The bridge.
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void run_shell_operation(const BridgeCall& call, const std::function<void(bool, std::string)>& answer);
  void send_event(const std::string& event, const std::string& payload_json);

  // Keeping the page on its own origin.
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                                  WebKitHitTestResult* hit, gpointer self);

  // Window operations and the frame the page draws itself.
  static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer self);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  std::optional<GdkWindowEdge> edge_at(double x, double y) const;
  void start_dragging();
  double scale() const;

  // Files dragged in from other applications.
  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                 guint time, gpointer self);
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                               guint time, gpointer self);
  static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                    GtkSelectionData* data, guint info, guint time, gpointer self);
  static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint time, gpointer self);
  bool is_foreign_file_drag(GdkDragContext* context) const;
  void reset_drop();
  void request_drop_paths(GtkWidget* widget, GdkDragContext* context, guint time);
  void finish_drop(guint time);
  std::string drag_payload(const std::vector<std::string>* paths) const;

  const AppContext& context_;
  const WindowConfig& config_;
  ipc::CommandHandler& handler_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;
  GdkEvent* last_press_ = nullptr;  // owned copy
  bool border_cursor_ = false;
  std::optional<std::pair<int, int>> last_size_;
  EventSubscriptions subscriptions_;
  DropState drop_;
  std::function<void()> on_closed_;
  // Lets answers that arrive after the window is gone find that out.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvane::shell
