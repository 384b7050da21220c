// Bringing the program's one window to the front.
#pragma once

#include "src/shell/app.h"

namespace tessway {

// Shows, unminimizes and focuses the window "main", in that order; nothing when it does not exist. The
// requests are posted to the event loop, so any thread may call this; failures are ignored.
void show_main_window(shell::App& app);

}  // namespace tessway
