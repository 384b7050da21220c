// Window mode: the tray, the window and the agent, run until the quit sequence ends the event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "src/context/app_context.h"
#include "src/main/timing.h"
#include "src/main/update_check.h"
#include "src/shell/builder.h"

namespace tessway {

// A stop with a message writes it to standard error and ends the process with this code.
inline constexpr int STOPPED_WITH_MESSAGE = 101;

[[noreturn]] void stop_with_message(const std::string& message);

// What window mode runs with. The program takes the defaults; a test build of it gives its own durations,
// release values and shell builder, and looks at the application once it is set up.
struct WindowModeOptions {
  Timing timing{};
  // For the scheduled update checks.
  ReleaseSettings release = shipped_release_settings();
  std::function<std::unique_ptr<shell::AppBuilder>()> make_builder = shell::make_app_builder;
  // Changes the application context before the application is built; nothing when empty.
  std::function<void(AppContext&)> adjust_context;
  // On the main thread once the setup hook has succeeded; nothing when empty.
  std::function<void(shell::App&)> after_setup;
};

// Builds the application and runs its event loop; ends the process with the loop's exit code. Returns
// only in a second launch that handed itself over to the running program: the code to end with (0).
int run_window_mode(const WindowModeOptions& options = {});

}  // namespace tessway
