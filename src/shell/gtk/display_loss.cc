#include "src/shell/gtk/display_loss.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tessway::shell::gtk {

namespace {

// Set and cleared on the main thread, the only one that makes X calls; read by the handler.
std::function<int()>* on_lost = nullptr;
std::thread::id main_thread;
XIOErrorHandler toolkit_handler = nullptr;

int handle_lost_display(Display*) {
  // Returning would let Xlib end the process with a code of its own, or take this thread back into the
  // toolkit, whose display has gone.
  if (std::this_thread::get_id() == main_thread && on_lost != nullptr) {
    const int code = (*on_lost)();
    std::fflush(nullptr);
    std::_Exit(code);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

void take_over_display_loss(std::function<int()> lost) {
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
  give_back_display_loss();
  on_lost = new std::function<int()>(std::move(lost));
  main_thread = std::this_thread::get_id();
  toolkit_handler = XSetIOErrorHandler(handle_lost_display);
}

void give_back_display_loss() {
  if (on_lost == nullptr) return;
  XSetIOErrorHandler(toolkit_handler);
  delete on_lost;
  on_lost = nullptr;
  toolkit_handler = nullptr;
}

}  // namespace tessway::shell::gtk
