#include "src/shell/gtk/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cctype>
#include <optional>
#include <string_view>

#include "src/shell/gtk/glib_ptr.h"

namespace tessway::shell::gtk {

namespace {

struct MenuSlot {
  App* app;
  std::shared_ptr<MenuEventHandler> handler;
  std::string id;
};

void on_item_activated(GtkMenuItem*, gpointer data) {
  auto* slot = static_cast<MenuSlot*>(data);
  // The handler may rebuild the tray; the slot's parts are copied before it runs.
  auto handler = slot->handler;
  const std::string id = slot->id;
  (*handler)(*slot->app, id);
}

void forget_slot(gpointer data, GClosure*) { delete static_cast<MenuSlot*>(data); }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<void> write_icon(const Image& image, const std::filesystem::path& file) {
  if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return MessageError{"the tray icon's pixels do not match its size"};
  }
  GObjectPtr<GdkPixbuf> pixbuf{gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                        static_cast<int>(image.width), static_cast<int>(image.height),
                                                        static_cast<int>(image.width * 4), nullptr, nullptr)};
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", &error, nullptr)) {
    GErrorPtr owned(error);
    return MessageError{std::string("the tray icon could not be written: ") + owned->message};
  }
  return {};
}

// Where no StatusNotifier host runs, libayatana-appindicator falls back to a classic tray icon and adds the
// icon folder to GTK's icon search path. Its look for the folder there, when it is missing, reads on past
// the end of the path list for as long as it finds zeros (a crash under AddressSanitizer, where they can
// run to the end of the mapping). With the folder on the path already, the look stops at it.
void put_on_icon_search_path(const std::filesystem::path& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return;
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool found = false;
  for (gint i = 0; i < count && !found; ++i) found = dir.native() == paths[i];
  g_strfreev(paths);
  if (!found) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

// The StatusNotifier watcher: the service through which items and tray hosts find each other.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

// Follows whether a tray host is registered with the watcher: its property is asked whenever the watcher
// comes onto the bus and at each of its host signals; a watcher that goes, or fails to answer, counts as
// no host. Only the latest question's answer counts, and each change is told from the loop, never from
// within the constructor.
class HostWatch {
 public:
  HostWatch(GDBusConnection* bus, Tray::HostHandler on_host) : on_host_(std::move(on_host)) {
    if (bus == nullptr) {
      // No session bus, no host.
      settle(false);
      return;
    }
    bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    cancellable_ = g_cancellable_new();
    // From any sender: a signal only makes the watch ask the watcher itself again.
    subscription_ = g_dbus_connection_signal_subscribe(bus_, nullptr, kWatcherInterface, nullptr, kWatcherPath,
                                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    name_watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared,
                                                 on_vanished, this, nullptr);
  }

  ~HostWatch() {
    if (telling_ != 0) g_source_remove(telling_);
    if (bus_ == nullptr) return;
    g_bus_unwatch_name(name_watch_);
    g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    g_object_unref(bus_);
  }

  HostWatch(const HostWatch&) = delete;
  HostWatch& operator=(const HostWatch&) = delete;

 private:
  struct Question {
    HostWatch* watch;
    unsigned number;
  };

  static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    static_cast<HostWatch*>(self)->ask();
  }

  static void on_vanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* watch = static_cast<HostWatch*>(self);
    ++watch->asked_;
    watch->settle(false);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
                        gpointer self) {
    const std::string_view name(signal);
    if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered") {
      static_cast<HostWatch*>(self)->ask();
    }
  }

  void ask() {
    g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable_, on_answer,
                           new Question{this, ++asked_});
  }

  static void on_answer(GObject* bus, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<Question> question(static_cast<Question*>(data));
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &failure);
    GErrorPtr error(failure);
    // Cancelled: the watch is gone.
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    bool registered = false;
    if (reply != nullptr) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
      g_variant_unref(value);
      g_variant_unref(reply);
    }
    if (question->number == question->watch->asked_) question->watch->settle(registered);
  }

  void settle(bool shown) {
    if (shown_ == shown) return;
    shown_ = shown;
    if (telling_ != 0) return;
    telling_ = g_idle_add(
        [](gpointer self) {
          auto* watch = static_cast<HostWatch*>(self);
          watch->telling_ = 0;
          watch->on_host_(*watch->shown_);
          return gboolean{G_SOURCE_REMOVE};
        },
        this);
  }

  Tray::HostHandler on_host_;
  GDBusConnection* bus_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  guint subscription_ = 0;
  guint name_watch_ = 0;
  guint telling_ = 0;
  unsigned asked_ = 0;
  std::optional<bool> shown_;
};

}  // namespace

bool parse_accelerator(std::string_view text, unsigned* key, unsigned* modifiers) {
  unsigned mods = 0;
  std::string_view rest = text;
  for (;;) {
    const std::size_t plus = rest.find('+', 1);
    if (plus == std::string_view::npos) break;
    const std::string part = lower(rest.substr(0, plus));
    if (part == "ctrl" || part == "control" || part == "cmdorctrl" || part == "commandorcontrol") {
      mods |= GDK_CONTROL_MASK;
    } else if (part == "shift") {
      mods |= GDK_SHIFT_MASK;
    } else if (part == "alt" || part == "option") {
      mods |= GDK_MOD1_MASK;
    } else if (part == "super" || part == "cmd" || part == "command" || part == "meta") {
      mods |= GDK_SUPER_MASK;
    } else {
      return false;
    }
    rest.remove_prefix(plus + 1);
  }
  if (rest.empty()) return false;
  const std::string name = rest.size() == 1 ? lower(rest) : std::string(rest);
  const guint keyval = gdk_keyval_from_name(name.c_str());
  if (keyval == GDK_KEY_VoidSymbol || keyval == 0) return false;
  *key = keyval;
  *modifiers = mods;
  return true;
}

struct Tray::Parts {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkAccelGroup* accelerators = nullptr;
  std::filesystem::path icon_file;
  std::unique_ptr<HostWatch> host;

  ~Parts() {
    host.reset();
    if (indicator != nullptr) g_object_unref(indicator);
    if (menu != nullptr) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
    if (accelerators != nullptr) g_object_unref(accelerators);
    std::error_code ignored;
    if (!icon_file.empty()) std::filesystem::remove(icon_file, ignored);
  }
};

Tray::Tray(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Tray::~Tray() = default;

Result<std::unique_ptr<Tray>> Tray::create(App& app, const std::string& id, const std::filesystem::path& icon_dir,
                                           TrayIcon tray, MenuEventHandler on_menu_event, GDBusConnection* bus,
                                           HostHandler on_host) {
  auto parts = std::make_unique<Parts>();
  auto handler = std::make_shared<MenuEventHandler>(std::move(on_menu_event));

  parts->menu = gtk_menu_new();
  g_object_ref_sink(parts->menu);
  parts->accelerators = gtk_accel_group_new();
  gtk_menu_set_accel_group(GTK_MENU(parts->menu), parts->accelerators);
  for (const MenuItem& item : tray.menu) {
    unsigned key = 0, modifiers = 0;
    if (!item.accelerator.empty() && !parse_accelerator(item.accelerator, &key, &modifiers)) {
      return MessageError{"invalid accelerator `" + item.accelerator + "` of the menu item `" + item.id + "`"};
    }
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(entry, item.enabled);
    if (key != 0) {
      // Shown beside the label and handed to the tray host, which owns the keyboard while its menu is open.
      gtk_widget_add_accelerator(entry, "activate", parts->accelerators, key, static_cast<GdkModifierType>(modifiers),
                                 GTK_ACCEL_VISIBLE);
    }
    g_signal_connect_data(entry, "activate", G_CALLBACK(on_item_activated), new MenuSlot{&app, handler, item.id},
                          forget_slot, static_cast<GConnectFlags>(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(parts->menu), entry);
  }
  gtk_widget_show_all(parts->menu);

  parts->icon_file = icon_dir / (id + ".png");
  if (auto written = write_icon(tray.icon, parts->icon_file); !written) return MessageError{written.error()};

  put_on_icon_search_path(icon_dir);
  parts->indicator = app_indicator_new(id.c_str(), id.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_theme_path(parts->indicator, icon_dir.c_str());
  app_indicator_set_icon_full(parts->indicator, id.c_str(), tray.tooltip.c_str());
  // The StatusNotifier title is what tray hosts show as the icon's tooltip.
  app_indicator_set_title(parts->indicator, tray.tooltip.c_str());
  app_indicator_set_menu(parts->indicator, GTK_MENU(parts->menu));
  app_indicator_set_status(parts->indicator, APP_INDICATOR_STATUS_ACTIVE);
  parts->host = std::make_unique<HostWatch>(bus, std::move(on_host));
  return std::unique_ptr<Tray>(new Tray(std::move(parts)));
}

}  // namespace tessway::shell::gtk
