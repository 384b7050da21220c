// The X connection of shell_test_app's x-lost-elsewhere mode (see test_app.cc).
#include <X11/Xlib.h>

#include <string>
#include <thread>

namespace {

void lose_an_x_connection(void (*say)(const std::string& line)) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    say("no x connection");
    return;
  }
  // A 1×1 window gives XKillClient a resource of this connection to name. The sync makes sure the
  // server has created it before the kill.
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSync(display, False);
  say("x connection dropped");
  XKillClient(display, window);
  XSync(display, False);
  say("x connection lost unseen");
}

}  // namespace

void lose_an_x_connection_elsewhere(void (*say)(const std::string& line)) {
  // Detached, so the reopen handler returns at once while the main thread goes on running the
  // loop.
  std::thread(lose_an_x_connection, say).detach();
}
