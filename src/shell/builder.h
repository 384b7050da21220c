// Building and running the application: the window-mode entry's view of the window shell.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <variant>
#include <vector>

#include "src/base/result.h"
#include "src/context/app_context.h"
#include "src/shell/app.h"

namespace tessway::shell {

// Called on a worker thread of the runtime, inside the single-instance guard's listener, when a second
// launch hands over its arguments and working directory.
using SecondInstanceCallback =
    std::function<void(App&, std::vector<std::string> arguments, std::string working_directory)>;
// Called for every command a page invokes; true when the handler took the call. Calls it does not take are
// answered with the shell's own refusal. Runs on the main thread and must not wait.
using InvokeHandler = std::function<bool(App&, InvokeCall&)>;
// On the main thread, for every event of every window.
using WindowEventHook = std::function<void(Window&, WindowEvent&)>;
// On the main thread once the event loop runs and the windows of the context exist (hidden). A failure
// ends the program with a message carrying it.
using SetupHook = std::function<Result<void>(App&)>;
// On the main thread for every run event.
using RunEventCallback = std::function<void(App&, RunEvent&)>;

class Application;

// A launch that found the program running and handed its arguments and working directory over to it: the
// program goes on there, and this process has nothing more to do (it ends with code 0).
struct HandedOver {};

// How long an exit request that the program holds back may keep the process alive once the event loop can
// run no longer (the desktop session ended it, or its display went away), unless the program says otherwise.
inline constexpr std::chrono::milliseconds DEFAULT_SESSION_END_WAIT = std::chrono::seconds(25);

class AppBuilder {
 public:
  virtual ~AppBuilder() = default;

  // Registers a value in the typed state registry; registering a second value of one type stops the
  // program.
  template <class T>
  AppBuilder& manage(T value) {
    register_state(typeid(T), std::make_shared<T>(std::move(value)));
    return *this;
  }

  // Facilities, added in the order the entry calls them.
  virtual AppBuilder& single_instance(SecondInstanceCallback callback) = 0;
  virtual AppBuilder& dialogs() = 0;
  // The login item starts the executable with `arguments`.
  virtual AppBuilder& login_item(std::vector<std::string> arguments) = 0;
  virtual AppBuilder& updater() = 0;

  virtual AppBuilder& invoke_handler(InvokeHandler handler) = 0;
  virtual AppBuilder& on_window_event(WindowEventHook hook) = 0;
  virtual AppBuilder& setup(SetupHook hook) = 0;
  // When the desktop session ends under the program, the event loop can run no longer: the exit request
  // it makes is delivered all the same, and one that is held back leaves the end of the process to the
  // program, for at most `wait`. The process then ends with code 0.
  virtual AppBuilder& session_end_wait(std::chrono::milliseconds wait) = 0;

  // Builds the application around the context. In a second launch while an instance runs, hands the
  // arguments over instead; when that instance is in the last moment of its end and takes no launch, waits
  // for it to go and builds the application as the instance. A failure carries the shell's error text.
  using Built = std::variant<std::unique_ptr<Application>, HandedOver>;
  virtual Result<Built> build(AppContext context) = 0;

 protected:
  virtual void register_state(std::type_index type, std::shared_ptr<void> value) = 0;
};

// A built application, ready to run its event loop.
class Application {
 public:
  virtual ~Application() = default;
  virtual App& app() = 0;
  // Runs the event loop until it exits; returns the exit code. A restart exit, or a launch while the
  // program was ending, starts the program again before returning.
  virtual int run(RunEventCallback on_run_event) = 0;
};

// The builder of this platform's window shell, with its defaults.
std::unique_ptr<AppBuilder> make_app_builder();

}  // namespace tessway::shell
