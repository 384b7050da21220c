// Running one real application of the GTK shell inside a test process: its event loop on the test's
// (main) thread, the test's steps as a task on its runtime.
#pragma once

#include <chrono>
#include <functional>

#include "src/shell/builder.h"

namespace tessway::shell::gtk::testing {

// Long enough for WebKit under a sanitizer on a loaded machine; a scenario that takes longer has hung.
inline constexpr std::chrono::seconds SCENARIO_BOUND{90};

struct ScenarioHooks {
  // Registrations beyond the ones below (facilities, state).
  std::function<void(AppBuilder&)> configure = nullptr;
  // On the main thread in the application's setup, before the steps start.
  SetupHook setup = nullptr;
  InvokeHandler invoke = nullptr;
  WindowEventHook window_event = nullptr;
  RunEventCallback run_event = nullptr;
  // On the main thread once the loop has ended, before the application goes.
  std::function<void(App&)> after_loop = nullptr;
};

// Builds the application around `context`, runs its event loop on this thread and, once its setup has
// run, `steps` on its runtime; when the steps end the loop is asked to exit with code 0. A scenario still
// running after SCENARIO_BOUND fails the test and is ended. Returns the loop's exit code.
int run_scenario(AppContext context, ScenarioHooks hooks, std::function<Task<void>(App&)> steps);

}  // namespace tessway::shell::gtk::testing
