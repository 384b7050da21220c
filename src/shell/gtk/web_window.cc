/*
 * Builds one shell window on the main thread and carries its events both ways. create makes the
 * shared owner first, then build wires a GtkWindow, a WebKit view and a content manager of its
 * own, and starts loading the page. Calls from other threads (show, hide, unminimize, set_focus,
 * page_url) post jobs to the app's main queue, and each job does nothing once the window is gone.
 * The toolkit signals go back to the app: on_delete asks it whether a close may proceed,
 * on_message parses a page message and hands it to route, and on_destroy clears every toolkit
 * pointer before the app is told.
 */
#include "src/shell/gtk/web_window.h"

#include "src/base/oneshot.h"
#include "src/context/global_api_scripts.h"
#include "src/shell/gtk/glib_ptr.h"
#include "src/shell/gtk/ipc.h"
#include "src/shell/gtk/shell_app.h"

namespace tessway::shell::gtk {

std::string page_address(std::string_view url) {
  if (url.find("://") != std::string_view::npos) return std::string(url);
  while (url.starts_with('/')) url.remove_prefix(1);
  return std::string(PAGE_SCHEME) + "://" + std::string(PAGE_HOST) + "/" + std::string(url);
}

namespace {

// A minimum hint is set when either minimum is given, and the missing side becomes 0. A maximum
// hint works the same way, with the missing side at G_MAXSHORT. For example, maxWidth 800 alone
// limits the window to 800 by G_MAXSHORT.
void apply_geometry(GtkWindow* window, const WindowConfig& config) {
  gtk_window_set_default_size(window, static_cast<gint>(config.width), static_cast<gint>(config.height));
  GdkGeometry geometry{};
  int hints = 0;
  if (config.minWidth || config.minHeight) {
    geometry.min_width = static_cast<gint>(config.minWidth.value_or(0));
    geometry.min_height = static_cast<gint>(config.minHeight.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (config.maxWidth || config.maxHeight) {
    geometry.max_width = static_cast<gint>(config.maxWidth.value_or(G_MAXSHORT));
    geometry.max_height = static_cast<gint>(config.maxHeight.value_or(G_MAXSHORT));
    hints |= GDK_HINT_MAX_SIZE;
  }
  // A window with no bounds gets no geometry hints at all.
  if (hints != 0) gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  // Both coordinates are needed; with only one of them the window falls through to centring, if
  // that is asked for.
  if (config.x && config.y) {
    gtk_window_move(window, static_cast<gint>(*config.x), static_cast<gint>(*config.y));
  } else if (config.center) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
}

void apply_behaviour(GtkWindow* window, const WindowConfig& config) {
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_deletable(window, config.closable);
  gtk_window_set_skip_taskbar_hint(window, config.skipTaskbar);
  gtk_window_set_keep_above(window, config.alwaysOnTop);
  gtk_window_set_keep_below(window, config.alwaysOnBottom);
  gtk_window_set_focus_on_map(window, config.focus);
  gtk_window_set_accept_focus(window, config.focusable);
  // Stick, maximize and fullscreen are applied only when true, because a newly made window starts
  // in none of those states.
  if (config.visibleOnAllWorkspaces) gtk_window_stick(window);
  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);
}

// Returns a new reference that the caller must drop; build does this once the view has been made.
WebKitSettings* view_settings(const WindowConfig& config) {
  WebKitSettings* settings = webkit_settings_new();
  // A static page needs no compositing, and without it the web process tree takes far less memory.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, config.devtools.value_or(false));
  if (config.userAgent) webkit_settings_set_user_agent(settings, config.userAgent->c_str());
  // WebKitGTK binds no zoom keys of its own, so zoomHotkeysEnabled false needs nothing here.
  return settings;
}

// Scripts go into the top frame before the page's own scripts run, and only on URLs that match the
// own-origin pattern. The handler is registered with replies, so each message arrives with a reply
// object that on_message hands to PageResponder.
WebKitUserContentManager* content_manager(const GlobalApiScripts& scripts) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The shell's API goes into the program's own pages only, never into a page the window was led to.
  const std::string own_pages = std::string(PAGE_SCHEME) + "://" + std::string(PAGE_HOST) + "/*";
  const gchar* const allowed[] = {own_pages.c_str(), nullptr};
  for (const InjectedScript& script : scripts) {
    // A std::string copy supplies the terminated C string that webkit_user_script_new takes.
    const std::string source(script.source);
    WebKitUserScript* user_script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    // This drops the reference from webkit_user_script_new once the script has been added to the
    // manager.
    webkit_user_script_unref(user_script);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, std::string(SHELL_MESSAGE_HANDLER).c_str(), nullptr);
  return content;
}

// The toolkit's construction of a view, alone in a function of its own: WebKit keeps some of what it
// allocates here for the life of the process, referenced from its JavaScript engine's heap, which the
// sanitizers' leak checker cannot see; the checker is told to pass over this one function.
[[gnu::noinline]] WebKitWebView* new_web_view(WebKitWebContext* web_context, WebKitUserContentManager* content,
                                              WebKitSettings* settings) {
  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                      content, "settings", settings, nullptr));
}

}  // namespace

// The constructor is private, so create is the only way to get a window.
ShellWindow::ShellWindow(ShellApp& app, std::string label)
    : app_(&app), queue_(app.queue()), label_(std::move(label)) {}

ShellWindow::~ShellWindow() = default;

std::shared_ptr<ShellWindow> ShellWindow::create(ShellApp& app, WebKitWebContext* web_context,
                                                 const WindowConfig& config, GdkPixbuf* icon) {
  // A shared_ptr owns the window before build runs, because request and on_destroy call
  // shared_from_this, which needs an existing owner.
  std::shared_ptr<ShellWindow> window(new ShellWindow(app, config.label));
  window->build(web_context, config, icon);
  return window;
}

void ShellWindow::build(WebKitWebContext* web_context, const WindowConfig& config, GdkPixbuf* icon) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // The release store pairs with the acquire load in native_window, so another thread sees a fully
  // made GtkWindow.
  native_.store(window_, std::memory_order_release);
  apply_geometry(window_, config);
  apply_behaviour(window_, config);
  if (icon != nullptr) gtk_window_set_icon(window_, icon);

  content_ = content_manager(app_->context().global_api_scripts);
  const std::string signal = "script-message-with-reply-received::" + std::string(SHELL_MESSAGE_HANDLER);
  // The signal detail restricts this handler to messages sent to the shell's handler name. The raw
  // `this` stays valid because on_destroy disconnects the handler.
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_message), this);

  WebKitSettings* settings = view_settings(config);
  view_ = new_web_view(web_context, content_, settings);
  // The view keeps its own reference to the settings, so ours is released here.
  g_object_unref(settings);
  if (config.backgroundColor) {
    GdkRGBA color;
    // A colour that cannot be parsed is ignored, and the view keeps its default background.
    if (gdk_rgba_parse(&color, config.backgroundColor->c_str())) {
      webkit_web_view_set_background_color(view_, &color);
    }
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // The view is shown now, so a later gtk_widget_show on the window brings the page with it.
  gtk_widget_show(GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  // The page loads even for a window that starts hidden.
  webkit_web_view_load_uri(view_, page_address(config.url).c_str());
  if (config.visible) gtk_widget_show(GTK_WIDGET(window_));
}

Task<std::optional<std::string>> ShellWindow::page_url() {
  auto [sender, receiver] = make_oneshot<std::string>();
  // If the window has no URL, or the queue drops the job, the sender is destroyed without sending,
  // and the await yields nullopt.
  queue_->run([self = shared_from_this(), sender = std::move(sender)]() mutable {
    if (auto url = self->current_url()) std::move(sender).send(std::move(*url));
  });
  co_return co_await std::move(receiver).receive();
}

std::optional<NativeWindow> ShellWindow::native_window() {
  GtkWindow* window = native_.load(std::memory_order_acquire);
  // This is nullopt before build and again after on_destroy.
  if (window == nullptr) return std::nullopt;
  return NativeWindow{window};
}

void ShellWindow::request(void (*action)(GtkWindow*)) {
  // The captured shared pointer keeps the object alive until the job runs, and the window_ check
  // skips the action if the window was destroyed in the meantime.
  queue_->run([self = shared_from_this(), action] {
    if (self->window_ != nullptr) action(self->window_);
  });
}

void ShellWindow::show() {
  request([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}

// gtk_window_deiconify already has the action's signature, so it is passed directly.
void ShellWindow::unminimize() { request(gtk_window_deiconify); }

void ShellWindow::set_focus() {
  request([](GtkWindow* w) {
    // Focus goes to a window that is on screen; a hidden window stays hidden.
    if (gtk_widget_get_visible(GTK_WIDGET(w))) gtk_window_present(w);
  });
}

void ShellWindow::hide() {
  request([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}

std::optional<std::string> ShellWindow::current_url() const {
  if (view_ == nullptr) return std::nullopt;
  const char* uri = webkit_web_view_get_uri(view_);
  if (uri == nullptr) return std::nullopt;
  return std::string(uri);
}

void ShellWindow::destroy() {
  // gtk_widget_destroy emits "destroy", which runs on_destroy; a second call finds window_ null
  // and does nothing.
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
}

gboolean ShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<ShellWindow*>(self);
  // Returning FALSE lets GTK go on and destroy the window; TRUE stops the close, so the window
  // stays.
  return window->app_->close_requested(*window) ? FALSE : TRUE;
}

void ShellWindow::on_destroy(GtkWidget*, gpointer self) {
  // The app may hold the last reference; keep this window alive until the handler is done.
  auto window = static_cast<ShellWindow*>(self)->shared_from_this();
  // Handlers are disconnected first, so no later signal reaches this object through a stale
  // pointer.
  g_signal_handlers_disconnect_by_data(window->content_, window.get());
  g_signal_handlers_disconnect_by_data(window->window_, window.get());
  // This releases the manager made in content_manager. The nulled fields make request, current_url
  // and on_message treat the window as gone.
  g_object_unref(window->content_);
  window->content_ = nullptr;
  window->view_ = nullptr;
  window->window_ = nullptr;
  window->native_.store(nullptr, std::memory_order_release);
  // The app is told last, once the fields are cleared, because it may drop its reference; the
  // local `window` keeps the object alive until this returns.
  window->app_->window_destroyed(*window);
}

gboolean ShellWindow::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                 gpointer self) {
  auto* window = static_cast<ShellWindow*>(self);
  // A message that arrives after destruction is left unhandled.
  if (window->window_ == nullptr) return FALSE;
  // A non-string message becomes empty text, which parses to nothing; command then stays empty and
  // the message is refused.
  const std::string text = jsc_value_is_string(message) ? take_text(jsc_value_to_string(message)) : std::string();
  std::string command;
  json::Value args;
  // The message is expected as {"command": ..., "args": ...}. A missing or non-string command
  // leaves command empty, and missing args stay at a default json::Value.
  if (std::optional<json::Value> parsed = json::parse(text)) {
    const json::Value& name = json::get(*parsed, "command");
    if (name.is_string()) command = name.as_string();
    args = json::get(*parsed, "args");
  }
  // The responder is shared so that route can keep it beyond this call; it holds the reply and
  // answers through the window's queue.
  auto responder = std::make_shared<PageResponder>(window->queue_, command, reply, jsc_value_get_context(message));
  if (command.empty()) {
    responder->reject(std::string(INVALID_MESSAGE_REFUSAL));
  } else {
    window->app_->route(*window, command, std::move(args), std::move(responder));
  }
  // TRUE tells WebKit that a reply will be sent, either by the refusal above or later by the
  // responder.
  return TRUE;
}

}  // namespace tessway::shell::gtk
