#include "src/main/browser_relay.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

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

std::vector<char*> null_terminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Owns the spawn attributes and file actions for the length of one posix_spawn call.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attributes_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The program ignores SIGPIPE and an ignored disposition survives exec; the child gets the default
  // disposition and an empty signal mask. Its standard error goes to the null device.
  bool prepare() {
    sigset_t defaults;
    sigset_t none;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::sigemptyset(&none);
    return ::posix_spawnattr_setsigdefault(&attributes_, &defaults) == 0 &&
           ::posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
           ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0 &&
           ::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0;
  }

  const posix_spawnattr_t* attributes() const { return &attributes_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

bool is_relay_argument(std::string_view first_argument) { return first_argument.starts_with(RELAY_PREFIX); }

int run_browser_host(const fs::path& executable_dir, const fs::path& resources_dir, std::string_view origin) {
  if (!is_allowed_origin(origin)) return RELAY_FAILED;

  const fs::path program = executable_dir / "tessway-node";
  std::vector<std::string> arguments = {program.string(), (resources_dir / "sidecar/browser-host.cjs").string(),
                                        std::string(origin)};
  std::vector<std::string> environment = allowed_environment(browser_host_env_allowlist);
  std::vector<char*> argv = null_terminated(arguments);
  std::vector<char*> envp = null_terminated(environment);

  SpawnSetup setup;
  if (!setup.prepare()) return RELAY_FAILED;
  pid_t child = 0;
  if (::posix_spawn(&child, program.c_str(), setup.actions(), setup.attributes(), argv.data(), envp.data()) != 0) {
    return RELAY_FAILED;
  }

  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return RELAY_FAILED;
  }
  if (!WIFEXITED(status)) return RELAY_FAILED;
  return WEXITSTATUS(status);
}

}  // namespace tessway
