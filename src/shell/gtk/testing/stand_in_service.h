// Another program of the test's desktop, as the shell sees it over the session bus: a connection of its
// own, one object with one interface, and a well-known name.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <thread>

#include "src/shell/gtk/glib_ptr.h"

namespace tessway::shell::gtk::testing {

// A connection of its own to the test's session bus; nullptr (and a failed test) when there is none.
GDBusConnection* connect_to_session_bus();

class StandInService {
 public:
  // On the main thread, before the application is built: method calls are then served by its event loop.
  StandInService(const char* name, const char* path, const char* interface_xml, const GDBusInterfaceVTable& vtable,
                 gpointer user_data);
  ~StandInService();
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

  GDBusConnection* bus() const { return bus_.get(); }

 private:
  GObjectPtr<GDBusConnection> bus_;
  guint registration_ = 0;
};

// A main context served on a thread of its own, for a stand-in that must answer the program while the
// test's own thread waits for something else.
class ServiceThread {
 public:
  ServiceThread();
  ~ServiceThread();
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;

  // Runs `work` on the thread, whose default context is the served one (objects registered there are
  // served there), and waits until it is done.
  void run(const std::function<void()>& work);

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace tessway::shell::gtk::testing
