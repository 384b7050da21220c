/*
 * Looks up the window named by MAIN_WINDOW_LABEL and, when it exists, shows, unminimizes and
 * focuses it.
 */
#include "src/main/show_window.h"

namespace tessway {

void show_main_window(shell::App& app) {
  std::shared_ptr<shell::Window> window = app.window(MAIN_WINDOW_LABEL);
  if (!window) return;
  window->show();
  window->unminimize();
  window->set_focus();
}

}  // namespace tessway
