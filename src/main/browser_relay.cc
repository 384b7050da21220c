#include "src/main/browser_relay.h"

#include <signal.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>

#include "src/base/child_process.h"
#include "src/main/allowed_environment.h"

namespace tessway {
namespace fs = std::filesystem;

namespace {

constexpr int RELAY_FAILED = 1;
constexpr std::size_t ORIGIN_LENGTH = 52;

bool is_allowed_origin(std::string_view origin) {
  if (origin.size() != ORIGIN_LENGTH) return false;
  return std::find(allowed_extension_origins.begin(), allowed_extension_origins.end(), origin) !=
         allowed_extension_origins.end();
}

}  // namespace

bool is_relay_argument(std::string_view first_argument) { return first_argument.starts_with(RELAY_PREFIX); }

int run_browser_host(const fs::path& executable_dir, const fs::path& resources_dir, std::string_view origin) {
  if (!is_allowed_origin(origin)) return RELAY_FAILED;

  // An ignored SIGCHLD survives exec, and a browser or shell that ignores it hands that on: the kernel
  // would reap the host unseen, and the wait for its exit code would fail.
  ::signal(SIGCHLD, SIG_DFL);
  const std::string program = (executable_dir / "tessway-node").string();
  std::error_code ignored;
  std::optional<ChildProcess> host = start_child(
      {.program = program,
       .arguments = {program, (resources_dir / "sidecar/browser-host.cjs").string(), std::string(origin)},
       .environment = allowed_environment(browser_host_env_allowlist),
       // The host talks with the browser through the relay's own standard input and output.
       .stdin_fd = INHERITED_STREAM,
       .stdout_fd = INHERITED_STREAM,
       .group = ProcessGroup::this_programs(),
       .other_descriptors = OtherDescriptors::inherited,
       // A browser that has gone leaves the host blocked for good: it goes with the relay, even one
       // killed outright.
       .parent_death = ParentDeath::kills_child},
      ignored);
  if (!host) return RELAY_FAILED;
  host->reap(ChildProcess::Wait::until_ended);
  return host->exit_code().value_or(RELAY_FAILED);
}

}  // namespace tessway
