// One window of the shell: a GtkWindow holding a WebKitWebView with a content manager of its own, so that
// every script message it receives comes from this window's page and no other.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "src/context/app_context.h"
#include "src/shell/gtk/main_queue.h"
#include "src/shell/window.h"

namespace tessway::shell::gtk {

class ShellApp;

// The address a window definition's `url` stands for: itself when it is absolute, otherwise a path on
// the page origin tessway://localhost/.
std::string page_address(std::string_view url);

class ShellWindow final : public Window, public std::enable_shared_from_this<ShellWindow> {
 public:
  // On the main thread: the window and its web view, starting to load its page; shown only when the
  // definition says so. `app` outlives the toolkit window, which it destroys before it goes.
  static std::shared_ptr<ShellWindow> create(ShellApp& app, WebKitWebContext* web_context,
                                             const WindowConfig& config, GdkPixbuf* icon);
  ~ShellWindow() override;

  const std::string& label() const override { return label_; }
  Task<std::optional<std::string>> page_url() override;
  std::optional<NativeWindow> native_window() override;
  void show() override;
  void unminimize() override;
  void set_focus() override;
  void hide() override;

  // On the main thread; nullptr once the window is gone.
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  // On the main thread: the page's current address; nullopt once the window is gone or before it has one.
  std::optional<std::string> current_url() const;
  // On the main thread: destroys the toolkit window (without a close request).
  void destroy();
  // On the main thread: whether a tray host shows the program's tray icon. While none does, a hidden window
  // could not be reached again, so one that the program hides stays on the desktop, minimised.
  void set_tray_shown(bool shown);

 private:
  ShellWindow(ShellApp& app, std::string label);
  void build(WebKitWebContext* web_context, const WindowConfig& config, GdkPixbuf* icon);
  // Posts a request on the window to the main thread; dropped once the window or the loop is gone.
  void request(void (*action)(ShellWindow&));
  // On the main thread: takes the window off the screen, or minimises it where nothing else would reach it.
  void put_away();

  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);

  ShellApp* app_;
  const std::shared_ptr<MainQueue> queue_;
  const std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  // The toolkit window's address, readable from any thread while it lives.
  std::atomic<GtkWindow*> native_{nullptr};
  // On the main thread: whether the program has the window off the screen (hidden, or minimised in its
  // place), and what is known of the tray host (nothing until the program has a tray and the first answer).
  bool hidden_ = true;
  std::optional<bool> tray_shown_;
};

}  // namespace tessway::shell::gtk
