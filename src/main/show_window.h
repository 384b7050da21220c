// Bringing the program's window to the front.
#pragma once

#include "src/shell/app.h"

namespace tessway {

// Asks the window "main" to show, to unminimize and to take the focus, in that order, each failure
// ignored; does nothing while the window does not exist. Returns without waiting; any thread.
void show_main_window(shell::App& app);

}  // namespace tessway
