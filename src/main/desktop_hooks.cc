/*
 * Wires the desktop shell's hooks together. Setup builds a three-item tray whose clicks go through
 * on_tray_menu_event, shows the main window unless this process's own arguments hold
 * "--background", and spawns the host's start-up task. The tray's quit item and held-back exit
 * requests both end in request_quit, where the host's shared quitting flag is claimed once. While
 * that flag is set, exit requests pass and a second launch is queued to run after exit. The pause
 * toggle reads the agent's status and sends its negation.
 */
#include "src/main/desktop_hooks.h"

#include <fstream>
#include <iterator>

#include "native/agent_pipe/agent_methods.h"
#include "src/main/agent_slot.h"
#include "src/main/show_window.h"

namespace tessway {

// Splits on NUL. For "a\0b\0": "a" spans 0..1, "b" spans 2..3, then begin is 4, which equals the
// size, so the trailing NUL adds no empty argument. Doubled NULs do give an empty argument. A file
// that cannot be read yields no arguments.
std::vector<std::string> process_arguments() {
  // The kernel's copy of argv: NUL-terminated arguments, the program path first.
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(file)), {});
  std::vector<std::string> arguments;
  std::size_t begin = 0;
  while (begin < all.size()) {
    std::size_t end = all.find('\0', begin);
    // A last argument without a closing NUL runs to the end of the text.
    if (end == std::string::npos) end = all.size();
    arguments.emplace_back(all, begin, end - begin);
    begin = end + 1;
  }
  return arguments;
}

// Only whole, case-sensitive matches count, so "--background=yes" does not. An empty span gives
// false.
bool launched_in_background(std::span<const std::string> arguments) {
  for (const std::string& argument : arguments) {
    if (argument == BACKGROUND_ARGUMENT) return true;
  }
  return false;
}

shell::MenuItem new_tray_menu_item(std::string_view id, std::string_view text) {
  // The fields are id, text, enabled and an empty accelerator.
  return shell::MenuItem{std::string(id), std::string(text), true, {}};
}

Result<void> setup_app(shell::App& app, Host host, const StartHostTask& start_host, const Timing& timing) {
  shell::TrayIcon tray{app.context().default_window_icon, std::string(TRAY_TOOLTIP),
                       {new_tray_menu_item(tray_items::OPEN, tray_items::OPEN_TEXT),
                        new_tray_menu_item(tray_items::PAUSE, tray_items::PAUSE_TEXT),
                        new_tray_menu_item(tray_items::QUIT, tray_items::QUIT_TEXT)}};
  // Timing is captured by value, so the handler does not refer to the caller's object.
  Result<void> built = app.build_tray(std::move(tray), [timing](shell::App& app, std::string_view item_id) {
    on_tray_menu_event(app, item_id, timing);
  });
  // Returning here means the window is not shown and the start-up task is not spawned.
  if (!built) return built;

  // Only this process's arguments count; a second launch's arguments go through
  // on_second_instance.
  if (!launched_in_background(process_arguments())) show_main_window(app);
  // The app is captured by reference, so it must outlive the task; the host is moved into the
  // task.
  app.runtime().spawn([start_host, &app, host = std::move(host)]() { return start_host(app, host); });
  return {};
}

void on_tray_menu_event(shell::App& app, std::string_view item_id, const Timing& timing) {
  if (item_id == tray_items::OPEN) {
    show_main_window(app);
  } else if (item_id == tray_items::QUIT) {
    request_quit(app, timing);
  } else if (item_id == tray_items::PAUSE) {
    // The task is spawned, so the tray handler returns without waiting for the agent's replies.
    app.runtime().spawn(toggle_pause_task(app.state<Host>()));
  }
}

void hide_window_on_close(shell::Window& window, shell::WindowEvent& event) {
  if (event.kind() != shell::WindowEvent::Kind::close_requested) return;
  // Events of any other kind are left untouched.
  event.prevent_close();
  window.hide();
}

void on_second_instance(shell::App& app, std::vector<std::string> arguments, std::string working_directory) {
  // The window of a program that is quitting would go with it.
  if (read(*app.state<Host>().quitting)) {
    // A "--background" launch keeps a launch that is already queued; any other launch replaces it.
    const auto precedence = launched_in_background(arguments) ? shell::LaunchPrecedence::keep_earlier
                                                                : shell::LaunchPrecedence::replace_earlier;
    app.start_again_after_exit(std::move(arguments), std::move(working_directory), precedence);
    return;
  }
  show_main_window(app);
}

void request_quit(shell::App& app, const Timing& timing) {
  Host host = app.state<Host>();
  // Only the first claim succeeds, so a second quit does nothing.
  if (!claim(*host.quitting)) return;
  EventLoopExit exit{[&app](int code) { return app.request_exit(code); }, [&app](int code) { app.end_process(code); }};
  app.runtime().spawn(shutdown_agent_task(std::move(host), std::move(exit), timing));
}

void on_run_event(shell::App& app, shell::RunEvent& event, const Timing& timing) {
  switch (event.kind()) {
    case shell::RunEvent::Kind::exit_requested:
      // Once the quit sequence runs, its own exit request (and any other) goes through.
      if (read(*app.state<Host>().quitting)) return;
      // An event with no exit code counts as not a restart, so it is held back.
      if (event.exit_code() != shell::RESTART_EXIT_CODE) event.prevent_exit();
      request_quit(app, timing);
      return;
    case shell::RunEvent::Kind::reopen:
      show_main_window(app);
      return;
    // No action is taken for this kind of event.
    case shell::RunEvent::Kind::other:
      return;
  }
}

Task<void> toggle_pause_task(Host host) {
  // No status request is sent while the updating flag is set.
  if (read(*host.updating)) co_return;
  Result<json::Value> status = co_await agent_request(host, std::string(agent_methods::STATUS), nullptr);
  if (!status) co_return;
  // Only a JSON true counts as paused. A string "true", the number 1, a missing member, null or an
  // array all read as running, so pause is sent with true.
  const bool paused = json::is_true(json::get(status.value(), "paused"));
  co_await agent_request(host, std::string(agent_methods::PAUSE), json::Value(!paused));
}

}  // namespace tessway
