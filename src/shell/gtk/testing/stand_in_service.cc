/*
 * Stands in for other desktop programs on the test's session bus. StandInService opens a
 * connection of its own, exports one object with the first interface of the given XML, and asks
 * the bus daemon for a well-known name. ServiceThread runs a private main context on a thread of
 * its own and runs work there while the caller blocks. GDBus dispatches an object's handlers in
 * the thread-default context of the thread that registered it, so a StandInService built inside
 * ServiceThread::run is served by that thread.
 */
#include "src/shell/gtk/testing/stand_in_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace tessway::shell::gtk::testing {

GDBusConnection* connect_to_session_bus() {
  GError* failure = nullptr;
  // The flags make the connection authenticate and say Hello to the bus daemon, so it gets a
  // unique name distinct from the program's connection.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      std::getenv("DBUS_SESSION_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &failure);
  // Taking ownership frees the error on every path; the message is read before it goes.
  GErrorPtr error(failure);
  EXPECT_NE(bus, nullptr) << (error ? error->message : "");
  return bus;
}

StandInService::StandInService(const char* name, const char* path, const char* interface_xml,
                               const GDBusInterfaceVTable& vtable, gpointer user_data)
    : bus_(connect_to_session_bus()) {
  // Without a bus the test has already failed; registration_ stays 0, so the destructor
  // unregisters nothing.
  if (!bus_) return;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interface_xml, nullptr);
  registration_ = g_dbus_connection_register_object(bus_.get(), path, node->interfaces[0], &vtable, user_data,
                                                    nullptr, nullptr);
  g_dbus_node_info_unref(node);
  // Flags 0 ask for the name plainly; only a call that fails outright fails the test.
  GVariant* owned = g_dbus_connection_call_sync(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 0u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  EXPECT_NE(owned, nullptr) << "the name " << name << " could not be owned";
  if (owned != nullptr) g_variant_unref(owned);
}

StandInService::~StandInService() {
  if (registration_ != 0) g_dbus_connection_unregister_object(bus_.get(), registration_);
}

ServiceThread::ServiceThread()
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)), thread_([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
      }) {}

ServiceThread::~ServiceThread() {
  // Queued like any other work, the quit runs on the loop's own thread; once run returns, the loop
  // is ending and join can wait for it.
  run([this] { g_main_loop_quit(loop_); });
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void ServiceThread::run(const std::function<void()>& work) {
  // Call lives in this frame; the wait at the end keeps it alive until the callback has finished
  // with it.
  struct Call {
    explicit Call(const std::function<void()>& work) : work(work) {}
    const std::function<void()>& work;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
  } call(work);
  // Run at once when the calling thread owns context_, otherwise queued there and dispatched by
  // the service thread's loop.
  g_main_context_invoke(
      context_,
      [](gpointer data) {
        auto& call = *static_cast<Call*>(data);
        call.work();
        // done is set under the lock so the waiter cannot test it between the check and the wait
        // and miss the notify.
        std::lock_guard lock(call.mutex);
        call.done = true;
        call.finished.notify_all();
        return gboolean{G_SOURCE_REMOVE};
      },
      &call);
  std::unique_lock lock(call.mutex);
  // The predicate covers a notify that came before the wait, and spurious wakeups.
  call.finished.wait(lock, [&call] { return call.done; });
}

}  // namespace tessway::shell::gtk::testing
