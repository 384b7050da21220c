#include "src/shell/gtk/testing/tray_host.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

#include "src/shell/gtk/glib_ptr.h"
#include "src/shell/gtk/testing/stand_in_service.h"

namespace tessway::shell::gtk::testing {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
  <signal name="StatusNotifierHostUnregistered"/>
  </interface></node>)";

}  // namespace

struct TrayHost::State {
  std::mutex mutex;
  std::condition_variable changed;
  // Atomic because the test thread writes it while on_property reads it on the service thread.
  std::atomic<bool> host_registered{false};
  std::optional<Item> item;
  // Optional so it is built and torn down on the service thread, not in State's constructor on the
  // test thread.
  std::optional<StandInService> watcher;
  // Last: it stops first, once the watcher has gone from it.
  ServiceThread thread;

  // Runs on the service thread, answering the program's calls to the watcher.
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* state = static_cast<State*>(self);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* item = nullptr;
      // "&s" borrows the string from parameters for this call only; Item copies it.
      g_variant_get(parameters, "(&s)", &item);
      std::lock_guard lock(state->mutex);
      // An item names itself by its object path (on the caller's connection) or by a bus name.
      state->item = item[0] == '/' ? Item{sender, item} : Item{item, "/StatusNotifierItem"};
      // Wakes item() if the test thread is waiting for the registration.
      state->changed.notify_all();
    }
    // Every method is answered with an empty reply; RegisterStatusNotifierHost is accepted but not
    // recorded.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer self) {
    auto* state = static_cast<State*>(self);
    if (std::string_view(name) == "IsStatusNotifierHostRegistered") {
      return g_variant_new_boolean(state->host_registered.load());
    }
    if (std::string_view(name) == "ProtocolVersion") return g_variant_new_int32(0);
    // Any other property, that is RegisteredStatusNotifierItems, reads as an empty list.
    return g_variant_new_strv(nullptr, 0);
  }

  // Properties are read-only, so there is no set_property handler.
  static constexpr GDBusInterfaceVTable kVtable{on_call, on_property, nullptr, {}};
};

TrayHost::TrayHost(Host host) : state_(std::make_unique<State>()) {
  // Set before the watcher is on the bus, so the first Get already sees it.
  state_->host_registered = host == Host::registered;
  state_->thread.run([state = state_.get()] {
    state->watcher.emplace(kWatcherName, kWatcherPath, kWatcherXml, State::kVtable, state);
  });
}

TrayHost::~TrayHost() {
  // Removed on the service thread that registered it, before State's destruction stops that
  // thread.
  state_->thread.run([state = state_.get()] { state->watcher.reset(); });
}

void TrayHost::set_host(Host host) {
  // Stored before the signal, so a host that asks again on receiving it reads the new value.
  state_->host_registered = host == Host::registered;
  if (state_->watcher->bus() == nullptr) return;
  const char* signal = host == Host::registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered";
  GError* failure = nullptr;
  // A null destination broadcasts the signal to every subscriber matching the path and interface.
  g_dbus_connection_emit_signal(state_->watcher->bus(), nullptr, kWatcherPath, kWatcherInterface, signal, nullptr,
                                &failure);
  GErrorPtr error(failure);
  // gtest evaluates the streamed message only when the expectation fails, so error is non-null
  // there.
  EXPECT_FALSE(error) << signal << ": " << error->message;
}

std::optional<TrayHost::Item> TrayHost::item() {
  std::unique_lock lock(state_->mutex);
  // Returns at once if an item has registered already; false only when TRAY_HOST_BOUND passes
  // without one.
  if (!state_->changed.wait_for(lock, TRAY_HOST_BOUND, [this] { return state_->item.has_value(); })) {
    ADD_FAILURE() << "the program's tray icon never registered with the tray host";
  }
  return state_->item;
}

namespace {

// With `until_served`, an object that is not on the bus yet is asked again until it is, within the bound:
// the item's menu is exported once its server has the bus connection, which may come after the item has
// registered, and a host learns it is there only by asking.
GVariant* call(GDBusConnection* bus, const TrayHost::Item& item, const std::string& path, const char* interface,
               const char* method, GVariant* parameters, bool until_served = false) {
  // Takes the floating reference, so the same parameters can be sent on each retry; each call
  // takes and drops its own reference.
  g_variant_ref_sink(parameters);
  const auto deadline = std::chrono::steady_clock::now() + TRAY_HOST_BOUND;
  GVariant* reply = nullptr;
  GErrorPtr error;
  for (;;) {
    GError* failure = nullptr;
    reply = g_dbus_connection_call_sync(bus, item.service.c_str(), path.c_str(), interface, method, parameters,
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &failure);
    error.reset(failure);
    // The bus reports an object or method that is not yet exported with these two errors; any
    // other error ends the loop.
    const bool not_served = g_error_matches(failure, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                            g_error_matches(failure, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
    // For example, GetLayout sent before the menu is exported fails with UnknownObject and is sent
    // again every 10 ms for up to 60 s.
    if (reply != nullptr || !until_served || !not_served || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  g_variant_unref(parameters);
  EXPECT_NE(reply, nullptr) << method << ": " << (error ? error->message : "");
  return reply;
}

std::string text_property(GVariant* properties, const char* name) {
  const gchar* value = "";
  // A missing or differently typed property leaves "", and the borrowed string is copied before
  // the dictionary is released.
  g_variant_lookup(properties, name, "&s", &value);
  return value;
}

TrayHost::ItemProperties read_properties(GDBusConnection* bus, const TrayHost::Item& item) {
  TrayHost::ItemProperties read;
  GVariant* reply = call(bus, item, item.path, "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  if (reply == nullptr) return read;
  // GetAll replies (a{sv}); child 0 is the property dictionary.
  GVariant* properties = g_variant_get_child_value(reply, 0);
  read.title = text_property(properties, "Title");
  read.status = text_property(properties, "Status");
  read.icon_name = text_property(properties, "IconName");
  read.icon_theme_path = text_property(properties, "IconThemePath");
  // "/" stands when the item reports no Menu.
  const gchar* menu_path = "/";
  g_variant_lookup(properties, "Menu", "&o", &menu_path);
  read.menu_path = menu_path;
  g_variant_unref(properties);
  g_variant_unref(reply);
  return read;
}

TrayHost::MenuEntry read_entry(GVariant* boxed) {
  // Each layout child is a variant holding (ia{sv}av): id, properties, children.
  GVariant* child = g_variant_get_variant(boxed);
  TrayHost::MenuEntry entry;
  GVariant* properties = nullptr;
  // The nested children (av) are skipped; only the top level of the menu is read.
  g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
  entry.label = text_property(properties, "label");
  gboolean enabled = TRUE;
  // An entry without "enabled" keeps the default true.
  if (g_variant_lookup(properties, "enabled", "b", &enabled)) entry.enabled = enabled;
  // "shortcut" lists key combinations; only the first is read, so [["Control","q"]] becomes
  // "Control+q".
  if (GVariant* shortcut = g_variant_lookup_value(properties, "shortcut", G_VARIANT_TYPE("aas"))) {
    GVariant* keys = g_variant_get_child_value(shortcut, 0);
    gsize count = 0;
    // The returned array borrows its strings from keys, so only the array itself is freed.
    const gchar** parts = g_variant_get_strv(keys, &count);
    for (gsize k = 0; k < count; ++k) entry.shortcut += (k ? "+" : "") + std::string(parts[k]);
    g_free(parts);
    g_variant_unref(keys);
    g_variant_unref(shortcut);
  }
  g_variant_unref(properties);
  g_variant_unref(child);
  return entry;
}

std::vector<TrayHost::MenuEntry> read_menu(GDBusConnection* bus, const TrayHost::Item& item,
                                           const std::string& menu_path) {
  std::vector<TrayHost::MenuEntry> entries;
  GVariant* reply =
      call(bus, item, menu_path, "com.canonical.dbusmenu", "GetLayout", g_variant_new_parsed("(0, -1, @as [])"), true);
  if (reply == nullptr) return entries;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    entries.push_back(read_entry(boxed));
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

}  // namespace

TrayHost::ItemProperties TrayHost::properties() {
  const std::optional<Item> found = item();
  if (!found) return {};
  // A connection of the reader's own, as a panel has, released when panel goes out of scope.
  GObjectPtr<GDBusConnection> panel{connect_to_session_bus()};
  return read_properties(panel.get(), *found);
}

std::vector<TrayHost::MenuEntry> TrayHost::menu() {
  const std::optional<Item> found = item();
  if (!found) return {};
  GObjectPtr<GDBusConnection> panel{connect_to_session_bus()};
  // The menu's path comes from the item's properties, so these are read first.
  return read_menu(panel.get(), *found, read_properties(panel.get(), *found).menu_path);
}

std::vector<std::string> TrayHost::menu_labels() {
  std::vector<std::string> labels;
  for (const MenuEntry& entry : menu()) labels.push_back(entry.label);
  return labels;
}

void TrayHost::click(const std::string& label) {
  const std::optional<Item> found = item();
  if (!found) return;
  GObjectPtr<GDBusConnection> panel{connect_to_session_bus()};
  const std::string menu_path = read_properties(panel.get(), *found).menu_path;
  // The first entry whose label matches is clicked; later ones with the same label are not.
  for (const MenuEntry& entry : read_menu(panel.get(), *found, menu_path)) {
    if (entry.label != label) continue;
    GVariant* reply = call(panel.get(), *found, menu_path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u));
    if (reply != nullptr) g_variant_unref(reply);
    return;
  }
  // Reached only when no entry matched; a missing item has already failed the test in item().
  ADD_FAILURE() << "the tray menu has no item \"" << label << "\"";
}

// Prints {Quit Control+q}, or {Quit disabled} for a disabled entry with no shortcut.
std::ostream& operator<<(std::ostream& out, const TrayHost::MenuEntry& entry) {
  return out << "{" << entry.label << (entry.enabled ? "" : " disabled")
             << (entry.shortcut.empty() ? "" : " " + entry.shortcut) << "}";
}

}  // namespace tessway::shell::gtk::testing
