#include "src/shell/gtk/display_loss.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <chrono>
#include <thread>

namespace tessway::shell::gtk {

namespace {

// Set and cleared on the main thread, the only one that makes X calls; read by the handler.
std::function<void()>* on_lost = nullptr;
XIOErrorHandler toolkit_handler = nullptr;

int handle_lost_display(Display*) {
  if (on_lost != nullptr) (*on_lost)();
  // Returning would let Xlib end the process, or take this thread back into the toolkit.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

void take_over_display_loss(std::function<void()> lost) {
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
  give_back_display_loss();
  on_lost = new std::function<void()>(std::move(lost));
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
