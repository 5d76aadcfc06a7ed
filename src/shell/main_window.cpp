/*
 * Runs the application window: a GTK top level around one web view that shows the embedded page. A
 * page message goes to `handle_message`, which checks the sender and then runs a shell operation
 * itself or passes a command on; the answer returns on the main thread through a shared
 * `PageReply`. Events take the other way through `send_event`, which drops those the page has not
 * subscribed to. `drop_` carries one file drag across the motion, data, drop and leave signals.
 * `build` connects its handlers before it loads the page, and `alive_` tells a queued close
 * whether the window still exists.
 */
#include "shell/main_window.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/asset_server.h"
#include "shell/bridge_script.h"
#include "shell/file_dialogs.h"
#include "shell/main_thread.h"

namespace korvane::shell {

namespace {

using nlohmann::json;

constexpr const char* kUriListTarget = "text/uri-list";

// One page call waiting for its answer. WebKit's objects may be touched on
// the main thread only, so the last owner always lets it go there.
class PageReply {
 public:
  // Takes its own references to both objects, because an answer may come long after the signal
  // handler that received them has returned.
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PageReply() {
    // A dispatcher that dropped its reply would leave the page waiting forever.
    if (!answered_) send(false, json_string("The command ended without an answer."));
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  // Main thread. Only the first answer counts.
  void send(bool ok, const std::string& json_text) {
    if (answered_) return;
    answered_ = true;
    const std::string text = valid_utf8(json_text);
    // The page receives a two-element array such as `[true, "null"]`. The second element stays
    // JSON text, which the bridge script parses itself.
    g_autoptr(JSCValue) value = jsc_value_new_array(context_, G_TYPE_BOOLEAN, ok ? TRUE : FALSE,
                                                    G_TYPE_STRING, text.c_str(), G_TYPE_NONE);
    webkit_script_message_reply_return_value(reply_, value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool answered_ = false;
};

// The deleter posts the deletion instead of running it, so a worker may drop the last copy. When
// no answer was sent by then, that queued deletion is also what sends the destructor's error to
// the page.
std::shared_ptr<PageReply> make_page_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  return std::shared_ptr<PageReply>(new PageReply(reply, context),
                                    [](PageReply* pending) { post_to_main([pending] { delete pending; }); });
}

void finish_with_error(WebKitURISchemeRequest* request, const char* message) {
  g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
  webkit_uri_scheme_request_finish_error(request, error);
}

// Every request of the page for its own origin ends here.
void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  const AppContext& context = *static_cast<const AppContext*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The registration in `build` covers the whole scheme, whatever the host, so the origin has to
  // be checked for each request.
  if (uri == nullptr || !is_app_uri(uri)) {
    finish_with_error(request, "Only the embedded front end is served here.");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  Result<AssetResponse> response = serve_embedded_file(context, path == nullptr ? "" : path);
  if (!response) {
    finish_with_error(request, "The embedded front end is damaged.");
    return;
  }
  if (response->fallback) g_debug("korvane: %s answered with %s", path, response->path.c_str());

  // The body moves to the heap because the stream is read after this function returns. The bytes
  // borrow the string's buffer, and the string itself is passed as the free function's argument,
  // so the last release of the bytes deletes the string and not just its buffer.
  auto* body = new std::string(std::move(response->body));
  g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer text) { delete static_cast<std::string*>(text); }, body);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) answer =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(answer, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(answer, response->mime.c_str());
  if (response->content_security_policy) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                response->content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, answer);
}

// Main thread. The clipboard keeps the text while the program runs and
// offers it to a clipboard manager when the program ends.
void put_on_clipboard(const std::string& answer_json) {
  // An answer of another shape gives no text, and the clipboard then keeps what it had.
  const std::optional<std::string> text = copied_path_text(valid_utf8(answer_json));
  GdkDisplay* display = gdk_display_get_default();
  if (!text || display == nullptr) return;
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text->data(), static_cast<gint>(text->size()));
  // Null and zero stand for all the formats in which the text is offered.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
}

GdkDragAction drop_action(GdkDragContext* context) {
  // The files stay where they are: Korvane only records them.
  const GdkDragAction offered = gdk_drag_context_get_actions(context);
  // An offer of copy and move together is answered with copy. Only when copy is not offered does
  // GDK's suggestion decide.
  return (offered & GDK_ACTION_COPY) ? GDK_ACTION_COPY : gdk_drag_context_get_suggested_action(context);
}

json position_json(const std::optional<Point>& position) {
  if (!position) return nullptr;
  return json{{"x", position->x}, {"y", position->y}};
}

}  // namespace

// The identifier `a.b` gives `/a.b/webview` below the user's state folder for lasting data and the
// same path below the cache folder for what may be thrown away.
WebViewStorage default_webview_storage(std::string_view identifier) {
  const std::string name = "/" + std::string(identifier) + "/webview";
  return WebViewStorage{g_get_user_state_dir() + name, g_get_user_cache_dir() + name};
}

// One counter serves all event names, so an id belongs to a single listener even across events.
std::uint64_t EventSubscriptions::add(const std::string& event) {
  const std::uint64_t id = next_id_++;
  listeners_[event].push_back(id);
  return id;
}

// An unknown name or id changes nothing. The entry has to go with its last id, since `wants` only
// asks whether the name is present and would otherwise keep events flowing to nobody.
void EventSubscriptions::remove(const std::string& event, std::uint64_t id) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  std::erase(it->second, id);
  if (it->second.empty()) listeners_.erase(it);
}

bool EventSubscriptions::wants(const std::string& event) const { return listeners_.contains(event); }

// Leaves `next_id_` as it is. After ids 1 and 2 are cleared the next listener gets 3, so a late
// unlisten from the previous document cannot remove a listener of the new one.
void EventSubscriptions::clear() { listeners_.clear(); }

// The object is on the heap before `build` runs, because `build` gives its address to GTK and
// WebKit as signal data and it must not move afterwards.
std::unique_ptr<MainWindow> MainWindow::create(const AppContext& context, ipc::CommandHandler& handler,
                                               const WebViewStorage& storage) {
  std::unique_ptr<MainWindow> window(new MainWindow(context, handler));
  window->build(storage);
  return window;
}

// The context must hold a window labelled `main`, as its configuration is taken here.
MainWindow::MainWindow(const AppContext& context, ipc::CommandHandler& handler)
    : context_(context), config_(*context.window("main")), handler_(handler) {}

MainWindow::~MainWindow() {
  *alive_ = false;
  // Removes a queued leave, which holds a bare pointer to this object.
  reset_drop();
  if (window_ != nullptr) {
    // Disconnected before the widget is destroyed, so `on_destroy` does not run and `on_closed_`
    // is not called when the owner deletes the window. After the user has closed it, `window_` is
    // null and this block is skipped.
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(web_view_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  // Separate from the block above, because this reference is the object's own and is still held
  // after GTK has destroyed the window.
  if (content_manager_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_manager_, this);
    webkit_user_content_manager_unregister_script_message_handler(content_manager_, kMessageChannel);
    g_object_unref(content_manager_);
  }
  if (last_press_ != nullptr) gdk_event_free(last_press_);
}

void MainWindow::build(const WebViewStorage& storage) {
  // An empty data folder selects a session that keeps nothing on disk; the cache folder is then
  // not used either.
  WebKitWebsiteDataManager* data_manager =
      storage.data_dir.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", storage.data_dir.c_str(),
                                            "base-cache-directory", storage.cache_dir.c_str(), nullptr);
  // The web context holds its own reference to the data manager, so the local one can be released
  // right after.
  g_autoptr(WebKitWebContext) web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  // Everything the page loads comes from the program itself.
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The scheme handler may outlive this window inside WebKit: it keeps its
  // own copy of the (small, view-only) context.
  webkit_web_context_register_uri_scheme(web_context, kAppScheme.data(), serve_request,
                                         new AppContext(context_),
                                         [](gpointer data) { delete static_cast<AppContext*>(data); });
  // Secure, so the page is a secure context (random UUIDs, clipboard);
  // CORS-enabled, so its module script and stylesheet load in CORS mode.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme.data());

  content_manager_ = webkit_user_content_manager_new();
  const std::string allow = std::string(kAppOrigin) + "/*";
  const char* const allow_list[] = {allow.c_str(), nullptr};
  g_autoptr(WebKitUserScript) script = webkit_user_script_new(
      bridge_script().data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_manager_, script);
  // Connected before the channel is registered, so that a message cannot arrive while no handler
  // is listening.
  g_signal_connect(content_manager_,
                   (std::string("script-message-with-reply-received::") + kMessageChannel).c_str(),
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_,
                                                                         kMessageChannel, nullptr);

  g_autoptr(WebKitSettings) settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, config_.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // On demand, the first animated layer (a dialog's entry) switches the view
  // to compositing, which costs seconds with a software GL and again after
  // every return; the page paints fast enough without it.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // The web context and the content manager can be set only while the view is being constructed,
  // hence `g_object_new` with properties instead of setters.
  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                           "user-content-manager", content_manager_, "settings",
                                           settings, nullptr));
  // These handlers receive `this` as a bare pointer; the destructor disconnects them by that same
  // pointer.
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(web_view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(web_view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(web_view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(web_view_, "motion-notify-event", G_CALLBACK(on_motion), this);
  // Connected before the web view's own drop handling, which then only sees
  // the drags these handlers leave to it (the page's own).
  g_signal_connect(web_view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(web_view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(web_view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
  g_signal_connect(web_view_, "drag-leave", G_CALLBACK(on_drag_leave), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config_.title.c_str());
  gtk_window_set_default_size(window_, config_.width, config_.height);
  GdkGeometry hints{};
  hints.min_width = config_.min_width;
  hints.min_height = config_.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window_, config_.centered ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_decorated(window_, config_.decorations);
  gtk_window_set_resizable(window_, config_.resizable);
  gtk_window_set_deletable(window_, config_.closable);
  const WindowIcon& icon = context_.default_window_icon;
  // The pixels must fill the icon exactly, four bytes each: 32 x 32 needs 4,096 bytes. With
  // another size the window gets no icon of its own. The cast makes the product a `std::size_t`
  // from its first step.
  if (icon.width > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
    // The pixels are borrowed, not copied, so they must stay in memory as long as the icon is in
    // use. A row of a 32-pixel icon takes 32 * 4 = 128 bytes.
    g_autoptr(GBytes) pixels = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_bytes(
        pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    gtk_window_set_icon(window_, pixbuf);
  }
  // The container takes over the view's floating reference. `web_view_` is therefore a borrowed
  // pointer that is valid only as long as the window is.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  // Loading starts once the script, the channel and the handlers are in place, so the first
  // document already finds the bridge.
  webkit_web_view_load_uri(web_view_, app_uri(config_.page_path).c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_widget_grab_focus(GTK_WIDGET(web_view_));
  gtk_window_present(window_);
}

// Called while GTK destroys the widgets. Both pointers become null together, which is what the
// checks elsewhere rely on: a set `window_` means a usable `web_view_`.
void MainWindow::forget_window() {
  reset_drop();
  window_ = nullptr;
  web_view_ = nullptr;
}

// ---- The bridge ----

gboolean MainWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                       WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<MainWindow*>(self)->handle_message(value, reply);
  // Tells WebKit that the message is taken and its reply may follow later.
  return TRUE;
}

// The reply is wrapped before the first check, so each early return below still answers the page,
// at the latest from the destructor of `PageReply`.
void MainWindow::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  std::shared_ptr<PageReply> pending = make_page_reply(reply, jsc_value_get_context(value));
  auto answer = [pending](bool ok, std::string json_text) { pending->send(ok, json_text); };

  // The channel is open to every document of the view; only the embedded
  // front end may use it.
  const char* uri = web_view_ == nullptr ? nullptr : webkit_web_view_get_uri(web_view_);
  if (uri == nullptr || !is_app_uri(uri)) {
    answer(false, json_string("Only the Korvane page may call the shell."));
    return;
  }
  if (!jsc_value_is_string(value)) {
    answer(false, json_string("The shell received a message that is not a JSON text."));
    return;
  }
  g_autofree char* text = jsc_value_to_string(value);
  Result<BridgeCall, Refusal> call = parse_bridge_call(text);
  if (!call) {
    answer(false, json_string(call.error().text));
    return;
  }
  if (is_shell_operation(call->command)) {
    run_shell_operation(*call, answer);
    return;
  }
  const bool copies_path = call->command == kCopyPathCommand;
  // May be called on a worker: it touches no GTK object itself and only posts the result. In the
  // task the clipboard is filled before the answer goes out, so the page finds the text there as
  // soon as its promise resolves.
  ipc::Reply to_page = [pending, copies_path](ipc::Answer result) {
    post_to_main([pending, copies_path, result = std::move(result)] {
      if (copies_path && result.ok) put_on_clipboard(result.json);
      pending->send(result.ok, result.json);
    });
  };
  // False means that the name is unknown. `pending` still holds the reply even if the handler has
  // already dropped `to_page`, so this message is sent before the destructor could send its
  // general one.
  if (!handler_.invoke(call->command, call->args_text, std::move(to_page)))
    answer(false, json_string("The command " + call->command + " is not known."));
}

void MainWindow::run_shell_operation(const BridgeCall& call,
                                     const std::function<void(bool, std::string)>& answer) {
  const std::string& operation = call.command;
  // Comes before the arguments are looked at and covers all shell operations, event and dialog
  // ones included.
  if (!context_.capability.permits(config_.label, operation)) {
    answer(false, json_string("The shell operation " + operation + " is not permitted for the window " +
                              config_.label + "."));
    return;
  }
  // Holds `answer` by reference and is used only during this call. The dialog callbacks below copy
  // `answer` instead, as they run after it has returned.
  auto refuse = [&answer](const std::string& why) { answer(false, json_string(why)); };

  if (operation == "plugin:event|listen") {
    Result<std::string, Refusal> event = parse_listen(call.args);
    if (!event) return refuse(event.error().text);
    // The new id is the whole answer, as a JSON number: the text `7` for id 7. The page sends it
    // back to unlisten.
    answer(true, std::to_string(subscriptions_.add(*event)));
    return;
  }
  if (operation == "plugin:event|unlisten") {
    Result<UnlistenRequest, Refusal> request = parse_unlisten(call.args);
    if (!request) return refuse(request.error().text);
    subscriptions_.remove(request->event, request->id);
    answer(true, "null");
    return;
  }
  if (operation == "plugin:dialog|open") {
    Result<OpenDialogRequest, Refusal> request = parse_open_dialog(call.args);
    if (!request) return refuse(request.error().text);
    // The copied `answer` keeps the page's reply alive while the dialog is open. The main loop
    // goes on meanwhile, so other calls are served.
    run_open_dialog(window_, *request, [answer](std::string json_text) { answer(true, json_text); });
    return;
  }
  if (operation == "plugin:dialog|save") {
    Result<SaveDialogRequest, Refusal> request = parse_save_dialog(call.args);
    if (!request) return refuse(request.error().text);
    run_save_dialog(window_, *request, [answer](std::string json_text) { answer(true, json_text); });
    return;
  }

  // Everything that gets this far is checked for its label first, so an unknown operation with a
  // wrong label is refused for the label.
  if (Result<void, Refusal> label = check_window_label(call.args, config_.label); !label)
    return refuse(label.error().text);
  if (operation == "plugin:window|minimize") {
    gtk_window_iconify(window_);
  } else if (operation == "plugin:window|toggle_maximize") {
    if (gtk_window_is_maximized(window_))
      gtk_window_unmaximize(window_);
    else
      gtk_window_maximize(window_);
  } else if (operation == "plugin:window|is_maximized") {
    answer(true, gtk_window_is_maximized(window_) ? "true" : "false");
    return;
  } else if (operation == "plugin:window|close") {
    // Answered first; the window goes on the next turn of the loop.
    post_to_main([this, alive = alive_] {
      // `alive` is a shared flag that outlasts the object, so it is read before `this` is touched.
      // The window may have been closed or deleted while the task was queued.
      if (*alive && window_ != nullptr) gtk_window_close(window_);
    });
  } else if (operation == "plugin:window|start_dragging") {
    start_dragging();
  } else {
    return refuse("The shell does not offer " + operation + ".");
  }
  // Null says that the request was passed on, not that it took effect. The window manager acts
  // later, so `is_maximized` asked right after a toggle may still give the old state.
  answer(true, "null");
}

void MainWindow::deliver_event(const std::string& event, const std::string& payload_json) {
  send_event(event, payload_json);
}

void MainWindow::send_event(const std::string& event, const std::string& payload_json) {
  if (web_view_ == nullptr || !subscriptions_.wants(event)) return;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  // A GVariant string must be valid UTF-8, hence the conversion. The keys `event` and `payload`
  // become the argument names that `kDeliverEventBody` uses, so they change together.
  g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(valid_utf8(event).c_str()));
  g_variant_builder_add(&builder, "{sv}", "payload",
                        g_variant_new_string(valid_utf8(payload_json).c_str()));
  // The builder returns a floating reference. Sinking it makes it this function's own, which is
  // released after the call.
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&builder));
  // The first null selects the page's own script world, where the bridge script defined
  // `__KORVANE_EVENT__`. No callback is given, so the outcome of the delivery is not reported
  // back.
  webkit_web_view_call_async_javascript_function(
      web_view_, kDeliverEventBody.data(), static_cast<gssize>(kDeliverEventBody.size()), arguments,
      nullptr, nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(arguments);
}

// ---- Keeping the page on its own origin ----

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer) {
  // TRUE means the decision was made here, FALSE leaves it to WebKit. Navigation stays on the
  // page's origin, new windows are refused whatever their address, and other kinds, such as
  // responses, take the default path.
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && is_app_uri(uri))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// Null means that no view is created for a request to open a window.
GtkWidget* MainWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The web view's own menu (Back, Reload…) has no place in the application:
// Reload would restart the page and lose the folder, the search and the
// selection. The page draws its own menus where it has one.
gboolean MainWindow::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

// The commit is when the new document replaces the old one. Clearing at the end of the load would
// be too late, as it could wipe listeners the new page had already added.
void MainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document starts without listeners.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<MainWindow*>(self)->subscriptions_.clear();
}

// ---- Window operations and the frame ----

double MainWindow::scale() const {
  // GTK reports logical units, while the page is sent sizes and positions multiplied by this
  // factor. Without a view it is 1.
  return web_view_ == nullptr ? 1.0 : gtk_widget_get_scale_factor(GTK_WIDGET(web_view_));
}

// The coordinates are relative to the web view, which fills the window. A window that is fixed in
// size, maximized or full screen has no edge to pull, so the page gets its pointer events right up
// to the border.
std::optional<GdkWindowEdge> MainWindow::edge_at(double x, double y) const {
  if (window_ == nullptr || !gtk_window_get_resizable(window_) || gtk_window_is_maximized(window_))
    return std::nullopt;
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk_window != nullptr && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN))
    return std::nullopt;
  return resize_edge_at(x, y, gtk_widget_get_allocated_width(GTK_WIDGET(web_view_)),
                        gtk_widget_get_allocated_height(GTK_WIDGET(web_view_)));
}

gboolean MainWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // The second press of a double click also comes as an event of its own type, which does not
  // start a resize.
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    if (std::optional<GdkWindowEdge> edge = self->edge_at(event->x, event->y)) {
      gtk_window_begin_resize_drag(self->window_, *edge, static_cast<gint>(event->button),
                                   static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                   event->time);
      return TRUE;  // the band belongs to the frame, not to the page
    }
  }
  // The page asks to move the window after it saw this press.
  if (self->last_press_ != nullptr) gdk_event_free(self->last_press_);
  // Copied because GTK frees the event after the handler. `start_dragging` needs its device,
  // button, position and time when the page's request comes.
  self->last_press_ = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
  return FALSE;
}

gboolean MainWindow::on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // A drag of the page (a selection, an item) goes on across the band.
  constexpr guint kButtons = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK;
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  std::optional<GdkWindowEdge> edge;
  // With a button held, `edge` stays empty, so the motion reaches the page and a border cursor
  // left from before is taken back below.
  if ((event->state & kButtons) == 0) edge = self->edge_at(event->x, event->y);
  if (edge) {
    g_autoptr(GdkCursor) cursor =
        gdk_cursor_new_from_name(gtk_widget_get_display(widget), resize_cursor_name(*edge));
    gdk_window_set_cursor(gdk_window, cursor);
    self->border_cursor_ = true;
    // Kept from the page, which would put its own cursor back.
    return TRUE;
  }
  // The flag limits the reset to the first motion after leaving the band. Without it, each motion
  // would wipe the cursor that the page has set.
  if (self->border_cursor_) {
    gdk_window_set_cursor(gdk_window, nullptr);
    self->border_cursor_ = false;
  }
  return FALSE;
}

void MainWindow::start_dragging() {
  if (last_press_ == nullptr || window_ == nullptr) return;
  // The press may already be over by the time the page's request arrives; a
  // move begun then would follow the pointer with no button held.
  GdkDevice* device = gdk_event_get_device(last_press_);
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  if (device == nullptr || gdk_window == nullptr) return;
  // Asks for the buttons as they are now; the state stored in the press event describes the moment
  // before that press.
  GdkModifierType state{};
  gdk_window_get_device_position(gdk_window, device, nullptr, nullptr, &state);
  if ((state & GDK_BUTTON1_MASK) == 0) return;
  const GdkEventButton& press = last_press_->button;
  gtk_window_begin_move_drag(window_, static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                             static_cast<gint>(press.y_root), press.time);
}

gboolean MainWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  const double factor = self->scale();
  // A window of 800 x 600 at scale 2 is reported as 1600 x 1200. The signal also comes when the
  // window only moves, and the comparison with `last_size_` keeps those from the page.
  const std::pair<int, int> size{static_cast<int>(event->width * factor),
                                 static_cast<int>(event->height * factor)};
  if (self->last_size_ != size) {
    self->last_size_ = size;
    self->send_event("shell://window-resized", json{{"width", size.first}, {"height", size.second}}.dump());
  }
  return FALSE;
}

gboolean MainWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  constexpr auto kMoving = static_cast<GdkWindowState>(GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED |
                                                       GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED);
  // Other state changes, such as gaining or losing focus, do not move the window and leave the
  // tooltip alone.
  if (self->web_view_ == nullptr || (event->changed_mask & kMoving) == 0) return FALSE;
  // The page's tooltip (a title bar button's) would stay where the window was:
  // GTK only moves or hides it on the next pointer motion. This is how the web
  // view hides its own tooltip; it shows the next one when the pointer finds one.
  GtkWidget* view = GTK_WIDGET(self->web_view_);
  gtk_widget_set_has_tooltip(view, FALSE);
  gtk_widget_trigger_tooltip_query(view);
  return FALSE;
}

void MainWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  *self->alive_ = false;
  // Runs before `on_closed_`, so whatever the callback does finds both widget pointers null and no
  // leave queued.
  self->forget_window();
  if (self->on_closed_) self->on_closed_();
}

// ---- Files dragged in from other applications ----

bool MainWindow::is_foreign_file_drag(GdkDragContext* context) const {
  // A drag that started in the page stays the page's.
  if (gtk_drag_get_source_widget(context) == GTK_WIDGET(web_view_)) return false;
  const GdkAtom uri_list = gdk_atom_intern_static_string(kUriListTarget);
  // The list belongs to the drag context and is not freed here.
  for (GList* target = gdk_drag_context_list_targets(context); target != nullptr; target = target->next)
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list) return true;
  return false;
}

// Brings the drag back to its empty state from any stage. The queued leave is removed and the
// context released before the assignment wipes the only record of them.
void MainWindow::reset_drop() {
  if (drop_.pending_leave != 0) g_source_remove(drop_.pending_leave);
  if (drop_.context != nullptr) g_object_unref(drop_.context);
  drop_ = DropState{};
}

// A null pointer leaves `paths` out, as for `drag-over`; an empty list is sent as `"paths":[]`.
// The position is null when none is known. Invalid UTF-8 is replaced, where a plain `dump()` would
// throw.
std::string MainWindow::drag_payload(const std::vector<std::string>* paths) const {
  json payload = json::object();
  if (paths != nullptr) payload["paths"] = *paths;
  payload["position"] = position_json(drop_.position);
  return payload.dump(-1, ' ', false, json::error_handler_t::replace);
}

void MainWindow::request_drop_paths(GtkWidget* widget, GdkDragContext* context, guint time) {
  // Set before the request, so an answer that arrived during the call would not be marked as
  // pending afterwards. The data comes through `on_drag_data_received`.
  drop_.data_pending = true;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriListTarget), time);
}

void MainWindow::finish_drop(guint time) {
  // Sent first, since the payload is read from `drop_`, and the reset comes last, since it
  // releases the context that `gtk_drag_finish` needs. The FALSE there tells the source not to
  // delete its files.
  send_event("shell://drag-drop", drag_payload(&drop_.paths));
  gtk_drag_finish(drop_.context, TRUE, FALSE, time);
  reset_drop();
}

gboolean MainWindow::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                    guint time, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  DropState& drop = self->drop_;
  // A drag already being tracked skips the search through its formats. FALSE leaves a drag that is
  // not ours to the web view's own handling.
  if (drop.context != context && !self->is_foreign_file_drag(context)) return FALSE;
  if (drop.pending_leave != 0) {
    // Back over the window before the leave went out: the same drag goes on.
    g_source_remove(drop.pending_leave);
    drop.pending_leave = 0;
  }
  const double factor = self->scale();
  if (drop.context != context) {
    self->reset_drop();
    // The reference keeps the context's address from being reused, so comparing pointers reliably
    // tells one drag from the next.
    drop.context = GDK_DRAG_CONTEXT(g_object_ref(context));
    drop.position = Point{x * factor, y * factor};
    // The enter event waits for the paths.
    self->request_drop_paths(widget, context, time);
  } else {
    drop.position = Point{x * factor, y * factor};
    // Until the paths have come, a motion only updates the position. The page thus sees
    // `drag-enter` before the first `drag-over`, and the enter event carries the latest position.
    if (drop.entered) self->send_event("shell://drag-over", self->drag_payload(nullptr));
  }
  // Answered on each motion, also while the paths are awaited, so that the source can show the
  // drop as accepted.
  gdk_drag_status(context, drop_action(context), time);
  return TRUE;
}

gboolean MainWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                  guint time, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  DropState& drop = self->drop_;
  // A drop can come without a motion having been seen for its context; tracking then starts here.
  if (drop.context != context) {
    if (!self->is_foreign_file_drag(context)) return FALSE;
    self->reset_drop();
    drop.context = GDK_DRAG_CONTEXT(g_object_ref(context));
  }
  if (drop.pending_leave != 0) {
    // GTK sends a leave just before every drop; this one is not a leave.
    g_source_remove(drop.pending_leave);
    drop.pending_leave = 0;
  }
  const double factor = self->scale();
  drop.position = Point{x * factor, y * factor};
  // Set before the check for pending data: when the paths are still on their way,
  // `on_drag_data_received` sees this flag and finishes the drop in place of this handler.
  drop.dropping = true;
  // The paths already known are the drop's; a source that gave none while
  // dragging is asked again now that the drop is certain.
  if (drop.data_pending) return TRUE;
  if (!drop.paths.empty()) {
    self->finish_drop(time);
  } else {
    self->request_drop_paths(widget, context, time);
  }
  return TRUE;
}

void MainWindow::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                       GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  DropState& drop = self->drop_;
  // Data for a drag of the page itself is left to the web view.
  if (drop.context != context) return;
  // Keeps the web view's own handler from processing data that was asked for here.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  drop.data_pending = false;
  const gint length = gtk_selection_data_get_length(selection);
  // A failed transfer has a negative length. `paths` then stays empty, because data is requested
  // only while it is empty.
  if (length > 0) {
    const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(selection));
    drop.paths = paths_from_uri_list(std::string_view(bytes, static_cast<std::size_t>(length)));
  }
  // Once the drop has happened the drag ends here, even with an empty list. Otherwise the first
  // data to arrive announces the drag, and `entered` keeps that to one event.
  if (drop.dropping) {
    self->finish_drop(time);
  } else if (!drop.entered) {
    drop.entered = true;
    self->send_event("shell://drag-enter", self->drag_payload(&drop.paths));
  }
}

void MainWindow::on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  DropState& drop = self->drop_;
  if (drop.context != context) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // A drop in progress ends through `finish_drop`, and one queued leave is enough.
  if (drop.dropping || drop.pending_leave != 0) return;
  // Deferred: when a drop follows, it arrives before this runs and cancels it.
  drop.pending_leave = g_idle_add(
      [](gpointer window) -> gboolean {
        // The pointer is still valid here, because the destructor and `forget_window` both call
        // `reset_drop`, which removes this source.
        auto* owner = static_cast<MainWindow*>(window);
        // Zeroed before `reset_drop`, which would otherwise remove the source that is running; the
        // return value does that.
        owner->drop_.pending_leave = 0;
        // A drag that left before its paths came was never announced, so the page is not told of
        // its leaving either.
        if (owner->drop_.entered) owner->send_event("shell://drag-leave", "null");
        owner->reset_drop();
        return G_SOURCE_REMOVE;
      },
      self);
}

}  // namespace korvane::shell
