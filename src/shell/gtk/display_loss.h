// The loss of the X display the application runs on. GDK's own handler ends the process with code 1 the
// moment the connection to the X server breaks; these hand the loss to the application instead.
#pragma once

#include <functional>

namespace tessway::shell::gtk {

// On the main thread, once the display is open; nothing when it is not an X11 display. From then on a
// lost connection to the X server runs `lost` on the thread that met the loss, inside Xlib, where no
// toolkit call may run any more: that thread never returns to the toolkit, and when `lost` returns it
// waits until some other thread ends the process.
void take_over_display_loss(std::function<void()> lost);

// On the main thread: the toolkit's own handling again.
void give_back_display_loss();

}  // namespace tessway::shell::gtk
