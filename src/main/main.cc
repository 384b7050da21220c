// The program's entry: relay mode when a browser starts it as its native-messaging host, window mode
// otherwise.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "src/context/app_context.h"
#include "src/main/browser_relay.h"
#include "src/main/command.h"
#include "src/main/desktop_hooks.h"
#include "src/main/startup.h"
#include "src/main/update_check.h"
#include "src/shell/builder.h"
#include "src/shell/linux/libsecret_keychain.h"

namespace {

constexpr int STOPPED_WITH_MESSAGE = 101;

[[noreturn]] void stop_with_message(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(STOPPED_WITH_MESSAGE);
}

// Nothing but the relay runs: no runtime, no window shell, no keychain. Gives the exit code.
int relay_mode(std::string_view origin) {
  auto executable = tessway::running_executable_path();
  if (!executable) stop_with_message("Cannot locate Tessway: " + executable.error());
  const std::filesystem::path directory = executable.value().parent_path();
  if (directory.empty()) stop_with_message("Cannot locate Tessway directory");
  return tessway::run_browser_host(directory, directory / "../Resources", origin);
}

// The desktop program: the tray, the window and the agent, until the quit sequence ends the event loop.
// Ends the process with the event loop's exit code.
[[noreturn]] void window_mode() {
  using namespace tessway;
  const Timing timing{};
  Host host = make_host();

  auto builder = shell::make_app_builder();
  builder->manage(host);
  builder->single_instance(on_second_instance)
      .dialogs()
      .login_item({std::string(BACKGROUND_ARGUMENT)})
      .updater()
      .invoke_handler(invoke_handler)
      .on_window_event(hide_window_on_close);

  StartupEnvironment startup{std::shared_ptr<shell::Keychain>(shell::make_libsecret_keychain()),
                             [](shell::App& app, Host host) { return run_update_check(app, std::move(host)); },
                             timing};
  StartHostTask start_host = [startup](shell::App& app, Host host) {
    return start_host_task(app, std::move(host), startup);
  };
  builder->setup([host, start_host, timing](shell::App& app) { return setup_app(app, host, start_host, timing); });

  std::variant<AppContext, std::string> context = generate_context_on_own_thread(embedded_asset_set());
  if (auto* failure = std::get_if<std::string>(&context)) stop_with_message(*failure);

  auto application = builder->build(std::get<AppContext>(std::move(context)));
  if (!application) stop_with_message("Cannot start Calvion Tessway: " + application.error());
  const int code = application.value()->run(
      [timing](shell::App& app, shell::RunEvent& event) { on_run_event(app, event, timing); });
  // The quit sequence has stopped the agent. Ending here, rather than unwinding, spares the shared state
  // from outliving the runtime its pipes belong to.
  application.value()->app().cleanup_before_exit();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  // A dead child's pipe must be an ordinary write failure, never the end of the program.
  std::signal(SIGPIPE, SIG_IGN);

  const std::optional<std::string_view> first_argument =
      argc > 1 ? std::optional<std::string_view>(argv[1]) : std::nullopt;
  if (first_argument && tessway::is_relay_argument(*first_argument)) return relay_mode(*first_argument);

  window_mode();
}
