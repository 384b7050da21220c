// The desktop shell's hooks: the setup hook with its tray menu, the tray's menu events, the window's close,
// a second launch, the quit sequence, the pause toggle and the run events.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"
#include "src/base/runtime.h"
#include "src/main/host.h"
#include "src/main/timing.h"
#include "src/shell/app.h"

namespace tessway {

inline constexpr std::string_view BACKGROUND_ARGUMENT = "--background";
inline constexpr std::string_view TRAY_TOOLTIP = PRODUCT_NAME;

namespace tray_items {
inline constexpr std::string_view OPEN = "open";
inline constexpr std::string_view PAUSE = "pause";
inline constexpr std::string_view QUIT = "quit";
inline constexpr std::string_view OPEN_TEXT = "Open Calvion Tessway";
inline constexpr std::string_view PAUSE_TEXT = "Pause or resume sharing";
inline constexpr std::string_view QUIT_TEXT = "Quit Calvion Tessway";
}  // namespace tray_items

// The agent's start-up, spawned once by the setup hook.
using StartHostTask = std::function<Task<void>(shell::App&, Host)>;

// The process's arguments, the program path first (as the system handed them over).
std::vector<std::string> process_arguments();

// True when some argument, the program path included, is exactly "--background".
bool launched_in_background(std::span<const std::string> arguments);

// An enabled menu item without accelerator.
shell::MenuItem new_tray_menu_item(std::string_view id, std::string_view text);

// The setup hook, on the main thread: builds the tray, shows the window unless launched with
// "--background", and spawns the agent's start-up with `host`. A failure to build the tray is returned and
// nothing is started.
Result<void> setup_app(shell::App& app, Host host, const StartHostTask& start_host, const Timing& timing);

// The tray menu's handler, on the main thread.
void on_tray_menu_event(shell::App& app, std::string_view item_id, const Timing& timing);

// The window-event hook: a close request hides the window instead.
void hide_window_on_close(shell::Window& window, shell::WindowEvent& event);

// A second launch shows the running instance's window; its arguments change nothing. While the program
// quits, the launch starts it again once the quit has ended instead, as the launch asked: of several such
// launches, the last that asks for the window, or else the first.
void on_second_instance(shell::App& app, std::vector<std::string> arguments, std::string working_directory);

// Starts the quit sequence once: the first caller spawns the shutdown task, every later call does nothing.
void request_quit(shell::App& app, const Timing& timing);

// The run-event callback: holds back every exit request until the quit sequence runs (a restart's exit
// proceeds regardless), and shows the window on reopen.
void on_run_event(shell::App& app, shell::RunEvent& event, const Timing& timing);

// Pauses sharing when the agent reports it running, resumes it otherwise; does nothing while an update
// check runs or when the agent's status cannot be had.
Task<void> toggle_pause_task(Host host);

}  // namespace tessway
