// What the shell's tests share: the check that they run in a desktop of their own, the program's page in
// two windows, and small helpers for the steps.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "src/base/json.h"
#include "src/base/result.h"
#include "src/context/app_context.h"

namespace tessway::shell::gtk::testing {

// Fails the test unless it runs inside tests/session/desktop-session: no test may use the caller's display
// or session bus.
void expect_desktop_session();

// The program's context with a second window, "second", showing the same page; both hidden at start.
AppContext two_window_context(AssetSet assets);

// The value, or a failure of the test that names what was asked.
template <class T>
T value_of(Result<T> result, const std::string& what) {
  if (!result) {
    ADD_FAILURE() << what << ": " << result.error();
    if constexpr (std::is_same_v<T, json::Value>) return nullptr;
    return T{};
  }
  return std::move(result).value();
}

inline void value_of(Result<void> result, const std::string& what) {
  if (!result) ADD_FAILURE() << what << ": " << result.error();
}

struct CommandOutput {
  // The exit status, or -1 when the command could not start or had to be killed at the bound.
  int status = -1;
  std::string out;
};

// Runs a command (a path or a name on PATH) with the test's environment and gives its standard output;
// kills it when it has not ended within `bound`.
CommandOutput run_command(const std::vector<std::string>& argv,
                          std::chrono::milliseconds bound = std::chrono::seconds(30));

// Closes a toplevel window the way a window manager does when the user clicks its close button: a
// WM_DELETE_WINDOW message from another client of the display.
void close_like_a_window_manager(unsigned long x_window);

// The X window of the only visible toplevel whose title is exactly `title`, once it is on screen.
unsigned long wait_for_window(const std::string& title);

// What other clients of the display (a window manager, a taskbar) read of a toplevel window.
struct WindowFacts {
  // The names of the atoms in its _NET_WM_STATE, such as "_NET_WM_STATE_MODAL".
  std::vector<std::string> states;
  // The window it is transient for (WM_TRANSIENT_FOR); 0 when none.
  unsigned long transient_for = 0;
  // The leader of its window group (WM_HINTS); 0 when none.
  unsigned long group = 0;
  bool viewable = false;
  // Its place on the screen, and the screen's size.
  int x = 0, y = 0, width = 0, height = 0;
  int screen_width = 0, screen_height = 0;
};
WindowFacts window_facts(unsigned long x_window);

// The folder under the build tree's test-results/ where tests leave what a person looks at.
std::filesystem::path results_dir(std::string_view name);

}  // namespace tessway::shell::gtk::testing
