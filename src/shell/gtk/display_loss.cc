#include "src/shell/gtk/display_loss.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tessway::shell::gtk {

namespace {

// Set and cleared on the main thread, before any other thread may meet the loss and after none can; read by
// the handler.
DisplayLoss* on_lost = nullptr;
std::thread::id main_thread;
XIOErrorHandler toolkit_handler = nullptr;

int handle_lost_display(Display*) {
  if (on_lost != nullptr) {
    if (std::this_thread::get_id() == main_thread) {
      on_lost->on_main_thread();
    } else {
      on_lost->elsewhere();
    }
  }
  // Neither returns; should one, the process still ends here rather than back inside Xlib.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

void take_over_display_loss(DisplayLoss loss) {
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
  give_back_display_loss();
  on_lost = new DisplayLoss(std::move(loss));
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
