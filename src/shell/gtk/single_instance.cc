#include "src/shell/gtk/single_instance.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

namespace tessway::shell::gtk {

namespace {

// The unique name that owns `name` on the bus; "" when none does.
std::string name_owner(GDBusConnection* bus, const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner",
                                                g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return {};
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string text(owner);
  g_variant_unref(reply);
  return text;
}

// Waits until `owner` no longer owns `name` on the bus, or nobody does: true once that holds (at once when
// it already does), false when the deadline passes first.
bool wait_for_owner_to_leave(GDBusConnection* bus, const std::string& name, const std::string& owner,
                             std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  struct Watch {
    const std::string& owner;
    bool left = false;
    bool timed_out = false;
  } watch{owner};
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  // Subscribed before the owner is asked for, so that its leaving cannot fall between the two.
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      name.c_str(), G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer data) {
        auto& watch = *static_cast<Watch*>(data);
        const gchar* old_owner = nullptr;
        const gchar* new_owner = nullptr;
        g_variant_get(parameters, "(&s&s&s)", nullptr, &old_owner, &new_owner);
        if (watch.owner == old_owner || *new_owner == '\0') watch.left = true;
      },
      &watch, nullptr);
  const std::string now = name_owner(bus, name);
  watch.left = now != owner || now.empty();
  GSource* timeout = g_timeout_source_new(static_cast<guint>(left.count()));
  g_source_set_callback(
      timeout,
      [](gpointer data) {
        static_cast<Watch*>(data)->timed_out = true;
        return gboolean{G_SOURCE_REMOVE};
      },
      &watch, nullptr);
  g_source_attach(timeout, context);
  while (!watch.left && !watch.timed_out) g_main_context_iteration(context, TRUE);
  g_source_destroy(timeout);
  g_source_unref(timeout);
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return watch.left;
}

// Drops this program's hold on `connection` and waits until the connection has gone, or the deadline has
// passed: false then. GLib's worker may hold it a moment longer, as when it hands over the failure of a
// call whose recipient left the bus.
bool let_go_of_connection(GObjectPtr<GDBusConnection>& connection, std::chrono::steady_clock::time_point deadline) {
  struct Gone {
    std::mutex mutex;
    std::condition_variable changed;
    bool gone = false;
  };
  // Shared with the notification, which may come after this function has given up waiting.
  auto gone = std::make_shared<Gone>();
  g_object_weak_ref(
      G_OBJECT(connection.get()),
      [](gpointer data, GObject*) {
        const std::unique_ptr<std::shared_ptr<Gone>> held(static_cast<std::shared_ptr<Gone>*>(data));
        Gone& state = **held;
        {
          std::lock_guard lock(state.mutex);
          state.gone = true;
        }
        state.changed.notify_all();
      },
      new std::shared_ptr<Gone>(gone));
  connection.reset();
  std::unique_lock lock(gone->mutex);
  return gone->changed.wait_until(lock, deadline, [&] { return gone->gone; });
}

// What GLib prints while a launch is handed over, kept rather than shown: the launch may yet start.
std::string* printed_errors = nullptr;

// Hands the launch's arguments (and working directory) to the running instance that `application` met: true
// once it has taken them; otherwise `refusal` says why not.
bool hand_over(GApplication* application, std::vector<std::string> arguments, std::string& refusal) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::string printed;
  printed_errors = &printed;
  const GPrintFunc shown = g_set_printerr_handler([](const gchar* text) { printed_errors->append(text); });
  // The running instance answers once the program's callback has had the launch: 0 when it was taken.
  // An instance that ends first answers something else, or nothing.
  const int answer = g_application_run(application, static_cast<int>(argv.size() - 1), argv.data());
  g_set_printerr_handler(shown);
  printed_errors = nullptr;
  if (answer == 0) return true;
  while (!printed.empty() && printed.back() == '\n') printed.pop_back();
  refusal = "the running instance did not take the launch" + (printed.empty() ? "" : ": " + printed);
  return false;
}

}  // namespace

Result<Registered> register_or_hand_over(const InstanceOptions& options) {
  const std::string& identifier = options.identifier;
  auto flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (!options.single_instance) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  // The session bus, where the instances meet; none without one.
  GObjectPtr<GDBusConnection> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)};
  const auto deadline = std::chrono::steady_clock::now() + options.ending_instance_bound;
  std::string failure;
  for (;;) {
    // The instance this attempt meets, if any: should it answer neither the registration nor the hand-over,
    // it is ending, and the next attempt waits until it has left the bus.
    const std::string met = options.single_instance && bus ? name_owner(bus.get(), identifier) : std::string();
    GObjectPtr<GtkApplication> application{gtk_application_new(identifier.c_str(), flags)};
    if (options.register_session) g_object_set(application.get(), "register-session", TRUE, nullptr);
    // Registering owns the identifier's name on the session bus. Where there is no session bus, GLib goes
    // on as a primary instance: the program then runs as the only instance.
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(application.get()), nullptr, &error)) {
      GErrorPtr owned(error);
      failure = std::string("the application could not register: ") + error->message;
    } else if (!g_application_get_is_remote(G_APPLICATION(application.get()))) {
      return Registered(std::move(application));
    } else if (hand_over(G_APPLICATION(application.get()), options.arguments, failure)) {
      return Registered(HandedOver{});
    } else if (bus) {
      // GLib hands a launch over only once on a connection (a second hand-over on it aborts): the next
      // attempt needs a new one, which the session bus gives once nothing holds this one any more.
      application.reset();
      if (!let_go_of_connection(bus, deadline)) return MessageError{failure};
      bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    }
    application.reset();
    if (!options.single_instance || !bus || !wait_for_owner_to_leave(bus.get(), identifier, met, deadline)) {
      return MessageError{failure};
    }
  }
}

}  // namespace tessway::shell::gtk
