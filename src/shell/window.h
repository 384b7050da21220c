// A window of the window shell, as the program sees it.
#pragma once

#include <optional>
#include <string>

#include "src/base/runtime.h"

namespace tessway::shell {

// The toolkit's own window object, only ever handed back to the shell (a dialog's parent). Opaque to the
// program.
struct NativeWindow {
  void* handle = nullptr;
};

// A handle that stays valid after the window itself is gone: its requests then do nothing and its page
// address cannot be had. May be used from any thread.
class Window {
 public:
  virtual ~Window() = default;

  // The label the window was defined with; "main" for the program's only window.
  virtual const std::string& label() const = 0;

  // The current address of the window's page, asked on the main thread through the event loop. nullopt
  // when the question cannot be delivered or no answer comes back (the window is gone, the loop has ended).
  virtual Task<std::optional<std::string>> page_url() = 0;

  // The toolkit window, for a dialog's parent; nullopt when none can be had.
  virtual std::optional<NativeWindow> native_window() = 0;

  // Each request is posted to the event loop and carried out on the main thread in the order posted (at
  // once when the caller is the main thread). Failures are dropped: the program ignores them.
  virtual void show() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
  // Takes the window off the screen, to be reached again through the tray. Where the desktop shows no tray
  // icon of the program, the shell keeps the window within reach by the desktop's own means instead (the GTK
  // shell minimises it), and follows the tray as it comes and goes.
  virtual void hide() = 0;
};

}  // namespace tessway::shell
