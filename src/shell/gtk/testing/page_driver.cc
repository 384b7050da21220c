/*
 * Carries each test request onto the shell's main thread and answers it through a one-shot sender,
 * so a test coroutine on another thread can await GTK and WebKit work. on_main queues a start
 * function and awaits the receiver; each start function either sends at once or hands a heap-held
 * wait record to a GLib signal handler or async callback that sends later. Waits that hang on a
 * signal rebuild themselves whenever it fires: they move the record out, disconnect, and check
 * again. A handler's destroy notify deletes its record, so when a window or view goes, the sender
 * is dropped and the awaiting test gets the dropped-question failure.
 */
#include "src/shell/gtk/testing/page_driver.h"

#include <cstdint>
#include <unordered_set>

#include "src/base/oneshot.h"
#include "src/shell/gtk/glib_ptr.h"
#include "src/shell/gtk/shell_app.h"
#include "src/shell/gtk/web_window.h"

namespace tessway::shell::gtk::testing {

namespace {

// Every send below is made on an rvalue, so sending consumes the sender.
template <class T>
using Sender = OneShotSender<Result<T>>;

// Runs `start` on the main thread with the application and the sender of the answer it owes.
template <class T, class Start>
Task<Result<T>> on_main(App& app, Start start) {
  // Throws std::bad_cast when `app` is not the GTK shell's application, since the cast is to a
  // reference.
  auto& shell = dynamic_cast<ShellApp&>(app);
  auto [sender, receiver] = make_oneshot<Result<T>>();
  // The start function and the sender move into the queued task, so the start function runs on the
  // main thread and may keep the sender past its return by handing it to a handler or async call.
  shell.queue()->run([&shell, start = std::move(start), sender = std::move(sender)]() mutable {
    start(shell, std::move(sender));
  });
  // An empty optional means the sender went away unsent, as when a wait record is deleted with its
  // window or view.
  std::optional<Result<T>> answer = co_await std::move(receiver).receive();
  if (!answer) co_return MessageError{"the question was dropped: the window or the event loop is gone"};
  co_return std::move(*answer);
}

// The window's web view, or a failure sent.
template <class T>
WebKitWebView* view_of(ShellApp& shell, const std::string& label, Sender<T>& sender) {
  // When the window or its view is missing, the sender is consumed here, so a caller must return
  // at once on nullptr.
  auto window = shell.find_window(label);
  if (window && window->web_view() != nullptr) return window->web_view();
  std::move(sender).send(MessageError{"no window labelled `" + label + "`"});
  return nullptr;
}

template <class T>
void forget(gpointer data, GClosure*) {
  delete static_cast<T*>(data);
}

// Waits on a web view's "load-changed" until a load finishes, at `url` when one is given.
struct LoadWait {
  Sender<void> sender;
  // When set, only a finished load whose URI equals this string exactly completes the wait; a load
  // that ends at another URI (after a redirect, say) leaves it waiting.
  std::optional<std::string> url;
  // Kept so that the handler can disconnect itself once it has answered.
  gulong handler = 0;
};

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* wait = static_cast<LoadWait*>(data);
  // Started, redirected and committed events are ignored; only the end of a load counts.
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (wait->url && (uri == nullptr || *wait->url != uri)) return;
  std::move(wait->sender).send(Result<void>());
  g_signal_handler_disconnect(view, wait->handler);  // frees `wait`
}

void wait_for_load(WebKitWebView* view, Sender<void> sender, std::optional<std::string> url) {
  // From here the record is owned by the signal connection alone.
  auto* wait = new LoadWait{std::move(sender), std::move(url)};
  // Dropped with the view, so that a waiter of a view that goes learns it.
  wait->handler = g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), wait, forget<LoadWait>,
                                        static_cast<GConnectFlags>(0));
}

}  // namespace

Task<Result<json::Value>> evaluate(App& app, std::string label, std::string body) {
  return on_main<json::Value>(app, [label = std::move(label), body = std::move(body)](ShellApp& shell,
                                                                                      Sender<json::Value> sender) {
    WebKitWebView* view = view_of(shell, label, sender);
    if (view == nullptr) return;
    // Length -1 marks the body as nul-terminated; no arguments, world name, source URI or
    // cancellable are passed.
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // The sender was moved to the heap for the C callback and is taken back into a
          // unique_ptr here, so it is freed on every path out.
          std::unique_ptr<Sender<json::Value>> sender(static_cast<Sender<json::Value>*>(data));
          GError* failure = nullptr;
          GObjectPtr<JSCValue> value{
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &failure)};
          // A null value means the call failed; `failure` then holds the error, whose message
          // becomes the answer.
          if (!value) {
            GErrorPtr error(failure);
            std::move(*sender).send(MessageError{error->message});
            return;
          }
          // Undefined, as from a body that returns nothing, is answered as JSON null without a
          // trip through text.
          if (jsc_value_is_undefined(value.get())) {
            std::move(*sender).send(json::Value(nullptr));
            return;
          }
          // Other values go through their JSON text (no indent) and are parsed back; text that
          // does not parse ends as the failure below.
          const std::string text = take_text(jsc_value_to_json(value.get(), 0));
          auto parsed = json::parse(text);
          if (!parsed) {
            std::move(*sender).send(MessageError{"the result is not JSON: " + text});
            return;
          }
          std::move(*sender).send(std::move(*parsed));
        },
        new Sender<json::Value>(std::move(sender)));
  });
}

Task<Result<void>> loaded(App& app, std::string label) {
  return on_main<void>(app, [label = std::move(label)](ShellApp& shell, Sender<void> sender) {
    WebKitWebView* view = view_of(shell, label, sender);
    if (view == nullptr) return;
    // A view that is idle and has a URI has finished some load, so the answer is sent at once; a
    // view that never loaded has no URI and waits for its first load.
    if (!webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr) {
      std::move(sender).send(Result<void>());
      return;
    }
    // No URL filter: the next finished load of any page completes the wait.
    wait_for_load(view, std::move(sender), std::nullopt);
  });
}

Task<Result<void>> navigate(App& app, std::string label, std::string url) {
  return on_main<void>(app, [label = std::move(label), url = std::move(url)](ShellApp& shell, Sender<void> sender) {
    WebKitWebView* view = view_of(shell, label, sender);
    if (view == nullptr) return;
    // The waiter is connected before the load starts, so even a load that finishes at once still
    // finds it.
    wait_for_load(view, std::move(sender), url);
    webkit_web_view_load_uri(view, url.c_str());
  });
}

Task<Result<void>> set_clipboard(App& app, std::string text) {
  return on_main<void>(app, [text = std::move(text)](ShellApp&, Sender<void> sender) {
    // The text is set synchronously with its byte length from the string's size, so the answer
    // follows at once.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
    std::move(sender).send(Result<void>());
  });
}

namespace {

// Waits until the focused widget of a toplevel is an entry holding the text: checked again whenever the
// focus moves in that window or the focused entry's text changes.
struct EntryWait {
  Sender<void> sender;
  std::string title;
  std::string text;
  GtkWindow* window = nullptr;
  // The entry that had the focus at the last check, or null; its "changed" handler is connected
  // only when it is set.
  GtkWidget* entry = nullptr;
  // Handler ids of the current round; on_entry_event disconnects both before checking again.
  gulong focus_handler = 0;
  gulong text_handler = 0;
};

// The first visible toplevel in GTK's list with exactly this title is taken; only the list is
// freed, since it holds no references to its windows.
GtkWindow* toplevel_titled(const std::string& title) {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = toplevels; item != nullptr && found == nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    const char* name = gtk_window_get_title(window);
    if (name != nullptr && title == name && gtk_widget_get_visible(GTK_WIDGET(window))) found = window;
  }
  g_list_free(toplevels);
  return found;
}

// The entry's text without the completion it offers: a selected run at its end.
std::string typed_text(GtkEntry* entry) {
  const char* text = gtk_entry_get_text(entry);
  gint start = 0, end = 0;
  // Offsets are in characters and become a byte count through g_utf8_offset_to_pointer. Example:
  // with "rep" typed and "ort.txt" offered, the text "report.txt" has 10 characters and the
  // selection 3..10 ends at 10, so "rep" is returned; a selection that stops short of the end is
  // kept as typed text.
  if (gtk_editable_get_selection_bounds(GTK_EDITABLE(entry), &start, &end) && end == g_utf8_strlen(text, -1)) {
    return std::string(text, static_cast<std::size_t>(g_utf8_offset_to_pointer(text, start) - text));
  }
  return text;
}

void check_entry(std::unique_ptr<EntryWait> wait);

// Either signal ends this round of waiting: both handlers go (the focus handler's takes the emptied
// copy with it), and the check runs again.
void on_entry_event(gpointer data) {
  // The move must come before the disconnections, since disconnecting the focus handler deletes
  // the record `data` points at.
  auto wait = std::make_unique<EntryWait>(std::move(*static_cast<EntryWait*>(data)));
  if (wait->text_handler != 0) g_signal_handler_disconnect(wait->entry, wait->text_handler);
  g_signal_handler_disconnect(wait->window, wait->focus_handler);
  check_entry(std::move(wait));
}

void check_entry(std::unique_ptr<EntryWait> wait) {
  // The window is looked up again each round, so one that is hidden or closed meanwhile ends the
  // wait with a failure.
  wait->window = toplevel_titled(wait->title);
  if (wait->window == nullptr) {
    std::move(wait->sender).send(MessageError{"no window \"" + wait->title + "\" is shown"});
    return;
  }
  GtkWidget* focus = gtk_window_get_focus(wait->window);
  // A focus on anything other than an entry counts as no entry, and the wait then watches only for
  // the focus to move.
  wait->entry = focus != nullptr && GTK_IS_ENTRY(focus) ? focus : nullptr;
  if (wait->entry != nullptr && wait->text == typed_text(GTK_ENTRY(wait->entry))) {
    std::move(wait->sender).send(Result<void>());
    return;
  }
  // The focus handler owns the wait: a window that goes drops it, and its waiter learns it.
  auto* waiting = wait.release();
  // Connected after the default handler, so that the window's new focus is in place when the check
  // runs.
  waiting->focus_handler = g_signal_connect_data(
      waiting->window, "set-focus", G_CALLBACK(+[](GtkWindow*, GtkWidget*, gpointer data) { on_entry_event(data); }),
      waiting, forget<EntryWait>, G_CONNECT_AFTER);
  if (waiting->entry != nullptr) {
    // This handler carries the same record but no destroy notify, so the focus handler stays its
    // only owner.
    waiting->text_handler = g_signal_connect_swapped(waiting->entry, "changed", G_CALLBACK(on_entry_event), waiting);
  }
}

}  // namespace

namespace {

struct FolderWait {
  Sender<void> sender;
  std::string title;
  std::filesystem::path folder;
};

void check_folder(std::unique_ptr<FolderWait> wait) {
  GtkWindow* window = toplevel_titled(wait->title);
  // A window with the title that is not a file chooser fails the same way as no window at all.
  if (window == nullptr || !GTK_IS_FILE_CHOOSER(window)) {
    std::move(wait->sender).send(MessageError{"no file chooser \"" + wait->title + "\" is shown"});
    return;
  }
  const std::string current = take_text(gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(window)));
  // An empty folder never matches; paths are compared lexically, so a trailing separator or an
  // unresolved symbolic link makes them differ.
  if (!current.empty() && std::filesystem::path(current) == wait->folder) {
    std::move(wait->sender).send(Result<void>());
    return;
  }
  // The handler owns the wait until the folder changes (or the chooser goes, which drops it).
  g_signal_connect_data(window, "current-folder-changed", G_CALLBACK(+[](GtkFileChooser* chooser, gpointer data) {
                          // The record is moved out before every handler with this data is
                          // disconnected, since that disconnection deletes it through forget.
                          auto again = std::make_unique<FolderWait>(std::move(*static_cast<FolderWait*>(data)));
                          g_signal_handlers_disconnect_by_data(chooser, data);
                          check_folder(std::move(again));
                        }),
                        wait.release(), forget<FolderWait>, static_cast<GConnectFlags>(0));
}

}  // namespace

Task<Result<void>> chooser_shows_folder(App& app, std::string title, std::filesystem::path folder) {
  return on_main<void>(app, [title = std::move(title), folder = std::move(folder)](ShellApp&, Sender<void> sender) mutable {
    check_folder(std::make_unique<FolderWait>(FolderWait{std::move(sender), std::move(title), std::move(folder)}));
  });
}

Task<Result<void>> focused_entry_holds(App& app, std::string title, std::string text) {
  return on_main<void>(app, [title = std::move(title), text = std::move(text)](ShellApp&, Sender<void> sender) mutable {
    check_entry(std::make_unique<EntryWait>(EntryWait{std::move(sender), std::move(title), std::move(text)}));
  });
}

namespace {

struct ShownWait {
  Sender<void> sender;
  bool shown = false;
};

void check_shown(GtkWidget* widget, std::unique_ptr<ShownWait> wait) {
  // The gboolean is compared as bool, so any non-zero visibility matches `shown` true.
  if (static_cast<bool>(gtk_widget_get_visible(widget)) == wait->shown) {
    std::move(wait->sender).send(Result<void>());
    return;
  }
  // The handler owns the wait until the visibility changes (or the window goes, which drops it).
  g_signal_connect_data(widget, "notify::visible", G_CALLBACK(+[](GtkWidget* widget, GParamSpec*, gpointer data) {
                          // The same hand-off as the folder wait: move the record out, disconnect
                          // (which deletes the emptied one), check again.
                          auto again = std::make_unique<ShownWait>(std::move(*static_cast<ShownWait*>(data)));
                          g_signal_handlers_disconnect_by_data(widget, data);
                          check_shown(widget, std::move(again));
                        }),
                        wait.release(), forget<ShownWait>, static_cast<GConnectFlags>(0));
}

}  // namespace

Task<Result<void>> window_shown(App& app, std::string label, bool shown) {
  return on_main<void>(app, [label = std::move(label), shown](ShellApp& shell, Sender<void> sender) {
    auto window = shell.find_window(label);
    if (!window || window->gtk_window() == nullptr) {
      std::move(sender).send(MessageError{"no window labelled `" + label + "`"});
      return;
    }
    // The GtkWindow is watched as a widget; its "visible" property is what the wait follows.
    check_shown(GTK_WIDGET(window->gtk_window()), std::make_unique<ShownWait>(ShownWait{std::move(sender), shown}));
  });
}

namespace {

// Enough frames for a page under a sanitizer on a loaded machine to reach the screen.
constexpr int kCaptureFrames = 600;

struct Capturing {
  Sender<CapturedWindow> sender;
  // A shared_ptr keeps the shell's window object alive while its GTK window may go; capture_next
  // checks gtk_window() for null each round.
  std::shared_ptr<ShellWindow> window;
  std::filesystem::path file;
  // A grab with fewer distinct colours than this counts as not yet drawn.
  std::size_t min_colours = 0;
  // Counts down once per failed grab: starting at 600, up to 601 grabs are made, the last after
  // 600 painted frames.
  int frames_left = kCaptureFrames;
};

std::optional<CapturedWindow> grab(Capturing& capturing) {
  GtkWidget* widget = GTK_WIDGET(capturing.window->gtk_window());
  GdkWindow* surface = gtk_widget_get_window(widget);
  if (surface == nullptr) return std::nullopt;
  // The size comes from the GDK window, so the grab covers its whole surface from its origin.
  CapturedWindow captured{gdk_window_get_width(surface), gdk_window_get_height(surface)};
  GObjectPtr<GdkPixbuf> pixels{gdk_pixbuf_get_from_window(surface, 0, 0, captured.width, captured.height)};
  if (!pixels) return std::nullopt;
  std::unordered_set<std::uint32_t> colours;
  const int channels = gdk_pixbuf_get_n_channels(pixels.get());
  const int stride = gdk_pixbuf_get_rowstride(pixels.get());
  const guchar* data = gdk_pixbuf_read_pixels(pixels.get());
  for (int y = 0; y < captured.height; ++y) {
    for (int x = 0; x < captured.width; ++x) {
      const guchar* p = data + y * stride + x * channels;
      // The stride skips any row padding. Red, green and blue make one 24-bit key, and a fourth
      // channel is ignored: (255, 128, 0) becomes 0xFF8000.
      colours.insert(std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]);
    }
  }
  captured.colours = colours.size();
  // Nothing is written until enough colours are counted, so the file holds only a grab that
  // passed.
  if (captured.colours < capturing.min_colours) return std::nullopt;
  gdk_pixbuf_save(pixels.get(), capturing.file.c_str(), "png", nullptr, nullptr);
  return captured;
}

void capture_next(std::unique_ptr<Capturing> capturing);

void on_painted(GdkFrameClock* clock, gpointer data) {
  // The handler's own copy is left empty and goes with the handler.
  auto capturing = std::make_unique<Capturing>(std::move(*static_cast<Capturing*>(data)));
  // Moved out first, because disconnecting deletes the record `data` points at.
  g_signal_handlers_disconnect_by_data(clock, data);
  capture_next(std::move(capturing));
}

void capture_next(std::unique_ptr<Capturing> capturing) {
  GtkWindow* window = capturing->window->gtk_window();
  if (window == nullptr) {
    std::move(capturing->sender).send(MessageError{"the window is gone"});
    return;
  }
  if (auto captured = grab(*capturing)) {
    std::move(capturing->sender).send(*captured);
    return;
  }
  // Post-decrement: the test sees the count before it drops, so the failure comes only on the grab
  // made once the count has reached zero.
  if (capturing->frames_left-- == 0) {
    std::move(capturing->sender).send(MessageError{"the window never showed the page"});
    return;
  }
  // A window without a frame clock has no frames to wait for, so the capture fails now rather than
  // waiting.
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window));
  if (clock == nullptr) {
    std::move(capturing->sender).send(MessageError{"the window is not on screen"});
    return;
  }
  // Dropped with the clock when the window goes first, so that the waiter learns it.
  g_signal_connect_data(clock, "after-paint", G_CALLBACK(on_painted), capturing.release(), forget<Capturing>,
                        static_cast<GConnectFlags>(0));
  // Queues a redraw, so that a new frame is painted and "after-paint" fires again even when
  // nothing else changes.
  gtk_widget_queue_draw(GTK_WIDGET(window));
}

}  // namespace

Task<Result<CapturedWindow>> capture_window(App& app, std::string label, std::filesystem::path file,
                                            std::size_t min_colours) {
  return on_main<CapturedWindow>(app, [label = std::move(label), file = std::move(file), min_colours](
                                          ShellApp& shell, Sender<CapturedWindow> sender) mutable {
    auto window = shell.find_window(label);
    if (!window || window->gtk_window() == nullptr) {
      std::move(sender).send(MessageError{"no window labelled `" + label + "`"});
      return;
    }
    capture_next(std::make_unique<Capturing>(Capturing{std::move(sender), std::move(window), std::move(file), min_colours}));
  });
}

namespace {

struct Snapshot {
  Sender<void> sender;
  std::filesystem::path file;
};

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the record handed to the async call, so it is freed on every path out.
  std::unique_ptr<Snapshot> snapshot(static_cast<Snapshot*>(data));
  GError* failure = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &failure);
  if (surface == nullptr) {
    GErrorPtr error(failure);
    std::move(snapshot->sender).send(MessageError{error->message});
    return;
  }
  // The surface is destroyed right after the write, whether or not the write succeeded.
  const cairo_status_t written = cairo_surface_write_to_png(surface, snapshot->file.c_str());
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS) {
    std::move(snapshot->sender).send(MessageError{"cannot write " + snapshot->file.string() + ": " +
                                                  cairo_status_to_string(written)});
    return;
  }
  std::move(snapshot->sender).send(Result<void>());
}

}  // namespace

Task<Result<void>> snapshot_page(App& app, std::string label, std::filesystem::path file) {
  return on_main<void>(app, [label = std::move(label), file = std::move(file)](ShellApp& shell,
                                                                              Sender<void> sender) mutable {
    WebKitWebView* view = view_of(shell, label, sender);
    if (view == nullptr) return;
    // Only the part of the page now in view, with no extra options; the record goes to the heap
    // for on_snapshot, which frees it.
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 on_snapshot, new Snapshot{std::move(sender), std::move(file)});
  });
}

}  // namespace tessway::shell::gtk::testing
