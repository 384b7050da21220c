// The program's entry: relay mode when a browser starts it as its native-messaging host, window mode
// otherwise.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "src/main/browser_relay.h"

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

}  // namespace

int main(int argc, char** argv) {
  // A dead child's pipe must be an ordinary write failure, never the end of the program.
  std::signal(SIGPIPE, SIG_IGN);

  const std::optional<std::string_view> first_argument =
      argc > 1 ? std::optional<std::string_view>(argv[1]) : std::nullopt;
  if (first_argument && tessway::is_relay_argument(*first_argument)) return relay_mode(*first_argument);

  stop_with_message("Calvion Tessway: the desktop window is not built yet; only the browser relay runs.");
}
