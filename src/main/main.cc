// The program's entry: relay mode when a browser starts it as its native-messaging host, window mode
// otherwise.
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/main/browser_relay.h"
#include "src/main/window_mode.h"

namespace {

// Nothing but the relay runs: no runtime, no window shell, no keychain. Gives the exit code.
int relay_mode(std::string_view origin) {
  auto executable = tessway::running_executable_path();
  if (!executable) tessway::stop_with_message("Cannot locate Tessway: " + executable.error());
  const std::filesystem::path directory = executable.value().parent_path();
  if (directory.empty()) tessway::stop_with_message("Cannot locate Tessway directory");
  return tessway::run_browser_host(directory, directory / "../Resources", origin);
}

}  // namespace

int main(int argc, char** argv) {
  // A dead child's pipe must be an ordinary write failure, never the end of the program.
  std::signal(SIGPIPE, SIG_IGN);

  const std::optional<std::string_view> first_argument =
      argc > 1 ? std::optional<std::string_view>(argv[1]) : std::nullopt;
  if (first_argument && tessway::is_relay_argument(*first_argument)) return relay_mode(*first_argument);

  return tessway::run_window_mode();
}
