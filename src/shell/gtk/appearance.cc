/*
 * Reads the desktop portal's colour-scheme setting over D-Bus and mirrors it into GTK's
 * prefer-dark-theme flag, both once at start and on each SettingChanged signal. The constructor
 * subscribes to the signal and then starts an asynchronous ReadOne call. Each read is carried by a
 * heap Reading that holds its own references to the bus and cancellable, so it stays valid even if
 * the watch is destroyed first. If ReadOne is an unknown method, the same Reading is reused for
 * Read. The destructor cancels any pending read and unsubscribes; with a null bus nothing is
 * subscribed or read.
 */
#include "src/shell/gtk/appearance.h"

#include <gtk/gtk.h>

#include <cstring>

#include "src/shell/gtk/glib_ptr.h"

namespace tessway::shell::gtk {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
// The portal's values: 0 no preference, 1 prefer dark, 2 prefer light.
constexpr guint32 kPreferDark = 1;

// A setting's value, which older portals wrap in one more variant.
void apply(GVariant* value) {
  // Takes its own reference so the loop can unref every layer alike, the first included; the
  // caller keeps its reference.
  GVariant* inner = g_variant_ref(value);
  // Unwraps any depth of nesting: a variant holding a variant holding uint32 1 becomes uint32 1
  // after two steps.
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  // A value of any other type leaves GTK's setting as it was; 1 gives true, and 0 or 2 give false.
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 g_variant_get_uint32(inner) == kPreferDark, nullptr);
  }
  g_variant_unref(inner);
}

void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                gpointer) {
  const gchar* name_space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The strings are borrowed from parameters, while "v" yields a new reference that is released
  // after apply.
  g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
  if (std::strcmp(name_space, kNamespace) == 0 && std::strcmp(key, kKey) == 0) apply(value);
  g_variant_unref(value);
}

struct Reading {
  GDBusConnection* bus;
  GCancellable* cancellable;
  ~Reading() {
    g_object_unref(bus);
    g_object_unref(cancellable);
  }
};

void read_setting(Reading* reading, const char* method);

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  // Owning the Reading frees it and its references on every path, unless it is released for the
  // retry.
  std::unique_ptr<Reading> reading(static_cast<Reading*>(data));
  GError* failure = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure);
  // A read cancelled by the destructor also ends here, with nothing applied.
  if (reply == nullptr) {
    GErrorPtr error(failure);
    // Portals older than ReadOne answer Read only.
    if (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
      // The same Reading goes to the next call, whose on_read takes ownership again.
      read_setting(reading.release(), "Read");
    }
    return;
  }
  // The reply has type "(v)"; child 0 is that variant, which apply unwraps.
  GVariant* value = g_variant_get_child_value(reply, 0);
  apply(value);
  g_variant_unref(value);
  g_variant_unref(reply);
}

void read_setting(Reading* reading, const char* method) {
  g_dbus_connection_call(reading->bus, kPortalName, kPortalPath, kSettings, method,
                         g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1,
                         reading->cancellable, on_read, reading);
}

}  // namespace

AppearanceWatch::AppearanceWatch(GDBusConnection* bus) : bus_(bus), cancellable_(g_cancellable_new()) {
  // Without a bus, only the cancellable exists, and the destructor handles that case.
  if (bus_ == nullptr) return;
  g_object_ref(bus_);
  // The arg0 filter limits the signal to the appearance namespace; the subscription is made before
  // the first read is sent.
  subscription_ = g_dbus_connection_signal_subscribe(bus_, kPortalName, kSettings, "SettingChanged", kPortalPath,
                                                     kNamespace, G_DBUS_SIGNAL_FLAGS_NONE, on_changed, nullptr, nullptr);
  read_setting(new Reading{G_DBUS_CONNECTION(g_object_ref(bus_)), G_CANCELLABLE(g_object_ref(cancellable_))},
               "ReadOne");
}

AppearanceWatch::~AppearanceWatch() {
  // Any read still pending finishes as cancelled, and its on_read frees the Reading.
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  if (bus_ == nullptr) return;
  g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  g_object_unref(bus_);
}

}  // namespace tessway::shell::gtk
