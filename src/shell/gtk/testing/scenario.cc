/*
 * Runs one test scenario in a real application: it builds the app from the context and hooks,
 * starts the test's steps as a task once setup succeeds, and runs the event loop until it exits.
 * The steps ask for exit 0 when they finish or throw; a watchdog timer fails the test and asks for
 * exit 1 after SCENARIO_BOUND. The result is the loop's exit code, or -1 when the app was not
 * built or handed its launch to another instance.
 */
#include "src/shell/gtk/testing/scenario.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <memory>

namespace tessway::shell::gtk::testing {

namespace {

// Shared by the timer and the run callback; `fired` tells the callback that the bound has passed.
struct Watchdog {
  App* app = nullptr;
  std::atomic<bool> fired{false};
};

}  // namespace

int run_scenario(AppContext context, ScenarioHooks hooks, std::function<Task<void>(App&)> steps) {
  auto watchdog = std::make_shared<Watchdog>();
  auto builder = make_app_builder();
  if (hooks.configure) hooks.configure(*builder);
  if (hooks.invoke) builder->invoke_handler(hooks.invoke);
  if (hooks.window_event) builder->on_window_event(hooks.window_event);
  builder->setup([setup = hooks.setup, steps = std::move(steps)](App& app) -> Result<void> {
    if (setup) {
      if (Result<void> done = setup(app); !done) return done;
    }
    // Steps start only after the caller's setup succeeds; a failing setup is returned to the
    // builder and no steps run.
    app.runtime().spawn([&app, steps]() -> Task<void> {
      try {
        co_await steps(app);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the scenario's steps threw: " << e.what();
      }
      app.request_exit(0);
    });
    return {};
  });
  auto built = builder->build(std::move(context));
  if (!built) {
    ADD_FAILURE() << "the application was not built: " << built.error();
    return -1;
  }
  if (std::holds_alternative<HandedOver>(built.value())) {
    ADD_FAILURE() << "the application handed its launch over to another instance";
    return -1;
  }
  std::unique_ptr<Application> application = std::get<std::unique_ptr<Application>>(std::move(built).value());
  // Set before the loop starts, because the timer callback calls through it.
  watchdog->app = &application->app();

  const guint timer = g_timeout_add_seconds(
      static_cast<guint>(SCENARIO_BOUND.count()),
      [](gpointer data) {
        auto* dog = static_cast<Watchdog*>(data);
        ADD_FAILURE() << "the scenario did not end within " << SCENARIO_BOUND.count() << " s";
        dog->fired = true;
        dog->app->request_exit(1);
        return gboolean{G_SOURCE_REMOVE};
      },
      watchdog.get());
  const int code = application->run([&hooks, watchdog](App& app, RunEvent& event) {
    // Past the bound the scenario's own callback no longer gets to hold the exit back.
    if (!watchdog->fired && hooks.run_event) hooks.run_event(app, event);
  });
  // A fired timer has already removed itself by returning G_SOURCE_REMOVE, so it is removed here
  // only when it has not fired.
  if (!watchdog->fired) g_source_remove(timer);
  if (hooks.after_loop) hooks.after_loop(application->app());
  application.reset();
  return code;
}

}  // namespace tessway::shell::gtk::testing
