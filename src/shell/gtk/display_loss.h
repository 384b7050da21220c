// The loss of the X display the application runs on. GDK's own handler ends the process with code 1 the
// moment the connection to the X server breaks; these hand the loss to the application instead.
#pragma once

#include <functional>

namespace tessway::shell::gtk {

// On the main thread, once the display is open; nothing when it is not an X11 display. From then on a
// lost connection to the X server is met inside Xlib, where no toolkit call may run any more, and no
// thread that meets it returns into Xlib: on the main thread `lost` runs and answers an exit code, with
// which the process then ends at once; any other thread waits for that end.
void take_over_display_loss(std::function<int()> lost);

// On the main thread: the toolkit's own handling again.
void give_back_display_loss();

}  // namespace tessway::shell::gtk
