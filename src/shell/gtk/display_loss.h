// The loss of the X display the application runs on. GDK's own handler ends the process with code 1 the
// moment the connection to the X server breaks; these hand the loss to the application instead.
#pragma once

#include <functional>

namespace tessway::shell::gtk {

// What ends the process once the display has gone. Neither returns: a thread that meets the loss is inside
// Xlib, where no toolkit call may run any more, and returning would take it back into the toolkit or let
// Xlib end the process with a code of its own.
struct DisplayLoss {
  // On the main thread, the toolkit's.
  std::function<void()> on_main_thread;
  // On any other thread. Xlib may hold the display locked meanwhile, so that the main thread's next X call
  // never returns: this thread ends the process itself, after bounded clean-up, without waiting for it.
  std::function<void()> elsewhere;
};

// On the main thread, once the display is open; nothing when it is not an X11 display.
void take_over_display_loss(DisplayLoss loss);

// On the main thread: the toolkit's own handling again.
void give_back_display_loss();

}  // namespace tessway::shell::gtk
