// A small program on the GTK shell for the tests of whole processes: it reports what the shell delivers,
// one line at a time on standard output, and exits with the code of its event loop.
//
//   shell_test_app instance [--hold N] [--show] [--linger] [--drop-hand-over]
//                                        single instance; holds back the first N exit requests; --show
//                                        shows the window "main" (for measuring a running window);
//                                        --linger keeps the exit request that goes ahead, and with it the
//                                        main thread, until a launch calls on the application;
//                                        --drop-hand-over drops the first launch's hand-over unseen and
//                                        asks to exit, then stays, without the name, until SIGUSR1
//   shell_test_app restart MARKER        restarts once: the run that finds no MARKER file makes it and
//                                        restarts; the run that finds it reports and exits 0
//   shell_test_app setup-fails           its setup hook fails
//   shell_test_app x-lost-elsewhere      on a reopen (an activation), a thread of its own, not the main one,
//                                        loses its connection to the X server (the server drops it), while the
//                                        main thread runs the loop
//
// Lines: "ready", "second-instance worker=1 cwd=DIR args=[...]", "exit-requested code=N|none prevented=0|1",
// "reopen", "generation 1 ready", "generation 2 ready", "exit CODE", "lingering", "called by a launch",
// "staying" (or "still owning the name"), "x connection dropped", "x connection lost unseen".
#include <gio/gio.h>

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "src/base/json.h"
#include "src/shell/builder.h"

namespace {

using namespace tessway;
using namespace tessway::shell;

std::mutex say_mutex;

void say(const std::string& line) {
  std::lock_guard lock(say_mutex);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

std::string code_text(std::optional<int> code) { return code ? std::to_string(*code) : "none"; }

constexpr const char* kApplicationPath = "/com/calvion/tessway";

// A call on the application over the session bus.
bool calls_the_application(GDBusMessage* message, gboolean incoming) {
  return incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
         g_strcmp0(g_dbus_message_get_path(message), kApplicationPath) == 0;
}

// Keeps the calling thread until a launch calls on the application over the session bus (it asks for the
// application's actions), or a minute has passed.
void linger_until_a_launch_calls() {
  struct Called {
    std::mutex mutex;
    std::condition_variable changed;
    bool called = false;
  } called;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  const GDBusMessageFilterFunction filter = [](GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                               gpointer data) {
    if (calls_the_application(message, incoming)) {
      auto& called = *static_cast<Called*>(data);
      std::lock_guard lock(called.mutex);
      called.called = true;
      called.changed.notify_all();
    }
    return message;
  };
  const guint id = g_dbus_connection_add_filter(bus, filter, &called, nullptr);
  say("lingering");
  std::unique_lock lock(called.mutex);
  if (called.changed.wait_for(lock, std::chrono::minutes(1), [&] { return called.called; })) say("called by a launch");
  lock.unlock();
  g_dbus_connection_remove_filter(bus, id);
  g_object_unref(bus);
}

// Drops the first hand-over of a launch before the application sees it, as an instance whose loop ends
// first never answers it, and asks the application to exit.
void drop_the_first_hand_over(App& app) {
  struct Dropping {
    App& app;
    std::atomic<bool> dropped{false};
  };
  const GDBusMessageFilterFunction filter = [](GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                               gpointer data) -> GDBusMessage* {
    auto& dropping = *static_cast<Dropping*>(data);
    if (!calls_the_application(message, incoming) ||
        g_strcmp0(g_dbus_message_get_member(message), "CommandLine") != 0 || dropping.dropped.exchange(true)) {
      return message;
    }
    dropping.app.request_exit(0);
    g_object_unref(message);
    return nullptr;
  };
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Kept with the bus for the rest of the process.
  if (bus != nullptr) g_dbus_connection_add_filter(bus, filter, new Dropping{app}, nullptr);
}

// Once the loop has ended: says "staying" when the bus has taken the application's name back (a call made
// after GLib gave it up is answered after that), then waits for SIGUSR1, which main() blocks, or a minute.
void stay_until_told() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "com.calvion.tessway"), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  gboolean owned = TRUE;
  if (reply != nullptr) g_variant_get(reply, "(b)", &owned);
  if (reply != nullptr) g_variant_unref(reply);
  g_object_unref(bus);
  say(owned ? "still owning the name" : "staying");
  sigset_t told;
  sigemptyset(&told);
  sigaddset(&told, SIGUSR1);
  const timespec minute{60, 0};
  sigtimedwait(&told, nullptr, &minute);
}

}  // namespace

// In test_app_x.cc, away from Xlib's names and macros: on a thread of its own, opens a connection to the X
// server, has the server drop it, and makes a call on it, which meets the lost connection inside Xlib there.
// Says "x connection dropped" first.
void lose_an_x_connection_elsewhere(void (*say)(const std::string& line));

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  int hold = 0;
  bool show = false;
  bool linger = false;
  bool drop_hand_over = false;
  for (int i = 2; mode == "instance" && i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--hold" && i + 1 < argc) hold = std::stoi(argv[++i]);
    if (option == "--show") show = true;
    if (option == "--linger") linger = true;
    if (option == "--drop-hand-over") drop_hand_over = true;
  }
  if (drop_hand_over) {
    // Before any thread starts, so that every thread leaves SIGUSR1 to stay_until_told().
    sigset_t told;
    sigemptyset(&told);
    sigaddset(&told, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &told, nullptr);
  }
  const std::filesystem::path marker = mode == "restart" && argc > 2 ? argv[2] : "";
  const bool second_generation = !marker.empty() && std::filesystem::exists(marker);
  const std::thread::id main_thread = std::this_thread::get_id();

  auto builder = make_app_builder();
  builder->single_instance([main_thread](App&, std::vector<std::string> arguments, std::string directory) {
    json::Array list;
    for (const auto& a : arguments) list.emplace_back(a);
    say("second-instance worker=" + std::to_string(std::this_thread::get_id() != main_thread) + " cwd=" + directory +
        " args=" + json::to_text(list).value_or("?"));
  });
  builder->setup([&](App& app) -> Result<void> {
    if (mode == "setup-fails") return MessageError{"no tray today"};
    if (mode == "restart") {
      if (second_generation) {
        say("generation 2 ready");
        app.request_exit(0);
      } else {
        std::ofstream(marker) << "restarted\n";
        say("generation 1 ready");
        app.runtime().spawn(app.restart());
      }
      return {};
    }
    if (show) app.window("main")->show();
    say("ready");
    return {};
  });

  auto built = builder->build(generate_context(embedded_asset_set()));
  if (!built) {
    std::fprintf(stderr, "Cannot start the test app: %s\n", built.error().c_str());
    return 101;
  }
  // A second launch hands over to the instance that runs and ends, saying nothing.
  if (std::holds_alternative<HandedOver>(built.value())) return 0;
  auto& application = *std::get<std::unique_ptr<Application>>(built.value());
  if (drop_hand_over) drop_the_first_hand_over(application.app());
  const int code = application.run([&](App&, RunEvent& event) {
    if (event.kind() == RunEvent::Kind::reopen) {
      say("reopen");
      if (mode == "x-lost-elsewhere") lose_an_x_connection_elsewhere(say);
      return;
    }
    if (event.kind() != RunEvent::Kind::exit_requested) return;
    // The restart run tries to hold its restart back too: the shell must not let it.
    const bool held = hold > 0 || (mode == "restart" && event.exit_code() == RESTART_EXIT_CODE);
    if (held) {
      --hold;
      event.prevent_exit();
    }
    say("exit-requested code=" + code_text(event.exit_code()) + " prevented=" + std::to_string(held));
    if (!held && linger) linger_until_a_launch_calls();
  });
  say("exit " + std::to_string(code));
  if (drop_hand_over) stay_until_told();
  return code;
}
