// The running application of the window shell, as the program's own code uses it: its compiled-in
// context, its windows, its facilities, its typed state, the asynchronous runtime and the event loop.
//
// The product code (src/main) reaches the platform only through this folder's headers; the GTK backend
// (src/shell/gtk) fills them, and tests use small in-memory stand-ins.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "src/base/json.h"
#include "src/base/result.h"
#include "src/base/runtime.h"
#include "src/context/app_context.h"
#include "src/shell/dialogs.h"
#include "src/shell/login_item.h"
#include "src/shell/updater.h"
#include "src/shell/window.h"

namespace tessway::shell {

// The exit code of an exit request that belongs to an application restart; it cannot be held back.
inline constexpr int RESTART_EXIT_CODE = 2147483647;

// Whether a launch that comes while the program is ending takes the place of one that came before it.
enum class LaunchPrecedence { keep_earlier, replace_earlier };

// One item of the tray menu.
struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  // An accelerator such as "Ctrl+Q"; none when empty.
  std::string accelerator;
};

// The tray icon: built once, kept by the shell for the life of the application.
struct TrayIcon {
  Image icon;
  std::string tooltip;
  std::vector<MenuItem> menu;
};

class App;

// Called on the main thread with the id of the chosen menu item, for the tray menu and the shell's own
// application menu alike.
using MenuEventHandler = std::function<void(App&, std::string_view item_id)>;

// An event of the event loop as a whole.
class RunEvent {
 public:
  enum class Kind { exit_requested, reopen, other };

  virtual ~RunEvent() = default;
  virtual Kind kind() const = 0;
  // exit_requested: the code asked for; nullopt when the request carries none (a signal, the user).
  virtual std::optional<int> exit_code() const = 0;
  // exit_requested: keeps the loop running. Ignored for RESTART_EXIT_CODE.
  virtual void prevent_exit() = 0;
};

// An event of one window.
class WindowEvent {
 public:
  enum class Kind { close_requested, other };

  virtual ~WindowEvent() = default;
  virtual Kind kind() const = 0;
  // close_requested: the window stays.
  virtual void prevent_close() = 0;
};

// Settles the page's pending call of a command, once; from any thread. The first call wins.
class Responder {
 public:
  virtual ~Responder() = default;
  // Resolves with the value, sent to the page compactly.
  virtual void resolve(json::Value value) = 0;
  // Rejects with the text as a JSON string.
  virtual void reject(std::string message) = 0;
};

// One call of a command by a page.
struct InvokeCall {
  std::string command;
  // The argument object as the page sent it.
  json::Value arguments;
  // The window whose page made the call.
  std::shared_ptr<Window> window;
  std::shared_ptr<Responder> responder;
};

// The shell's own refusal of a call whose argument `key` is missing or of the wrong kind.
std::string argument_refusal(std::string_view command, std::string_view key);

class App {
 public:
  virtual ~App() = default;

  virtual const AppContext& context() const = 0;

  // The asynchronous runtime of the application; lives as long as the App.
  virtual Runtime& runtime() = 0;

  // The window with this label, only when it exists and shows a page; from any thread.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;

  // The facilities registered at start.
  virtual DialogFacility& dialogs() = 0;
  virtual LoginItem& login_item() = 0;
  // A fresh builder that starts from the compiled-in updater settings.
  virtual std::unique_ptr<UpdaterBuilder> updater_builder() = 0;

  // On the main thread: builds the tray icon; the shell keeps it.
  virtual Result<void> build_tray(TrayIcon tray, MenuEventHandler on_menu_event) = 0;

  // The folder that holds the agent scripts: "<executable dir>/../Resources" resolved to its real path.
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;

  // Asks the event loop to exit with `code`; false when the loop no longer accepts requests. Any thread.
  virtual bool request_exit(int code) = 0;
  // Ends the process, once the event loop no longer runs: after the shell's own end (a new start, the
  // answers to launches) and its clean-up, with the code the loop ended with (`code` where it never ended).
  // Whichever thread calls first ends it; any other waits for that. Any thread.
  [[noreturn]] virtual void end_process(int code) = 0;

  // Exits the event loop with RESTART_EXIT_CODE and starts the program again. Never completes: the
  // calling task waits until the process ends.
  virtual Task<void> restart() = 0;

  // For a launch that came while the program is ending: once the event loop has ended, the program starts
  // again with the launch's arguments (the program path first) in its working directory. However many
  // launches come, one new start results; `precedence` says whether this one takes the place of an
  // earlier one. Nothing starts when the desktop session has ended. Once the program has begun to decide
  // whether it starts again, a launch comes too late: it is refused, and its launcher starts the program
  // itself. Any thread.
  virtual void start_again_after_exit(std::vector<std::string> arguments, std::string working_directory,
                                      LaunchPrecedence precedence) = 0;

  // The value registered for type T. A lookup of a type never registered stops the program.
  template <class T>
  T& state() {
    std::shared_ptr<void> found = find_state(typeid(T));
    if (!found) {
      std::fprintf(stderr, "state of type %s looked up before it was registered\n", typeid(T).name());
      std::abort();
    }
    return *static_cast<T*>(found.get());
  }

  // The value registered for type T, or nullptr when none was.
  template <class T>
  T* try_state() {
    return static_cast<T*>(find_state(typeid(T)).get());
  }

 protected:
  virtual std::shared_ptr<void> find_state(std::type_index type) = 0;
};

}  // namespace tessway::shell
