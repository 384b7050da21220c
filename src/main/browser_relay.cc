#include "src/main/browser_relay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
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

// Async-signal-safe, so the child may call it between fork and exec.
bool restore_default(int signal) {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  ::sigemptyset(&defaults.sa_mask);
  return ::sigaction(signal, &defaults, nullptr) == 0;
}

// Sends this child's errno to the relay and ends it. Async-signal-safe, like everything between fork and
// exec: the relay may hold a thread the library loader started.
[[noreturn]] void fail_start(int report) {
  const int error = errno;
  [[maybe_unused]] const ssize_t sent = ::write(report, &error, sizeof error);
  ::_exit(127);
}

// In the child: becomes the host, or reports why not on `report` (closed by a successful exec).
[[noreturn]] void become_host(pid_t relay, const char* program, char* const argv[], char* const envp[],
                              int report) {
  // Killed with the relay, even outright: a browser that has gone leaves the host blocked for good. The
  // request survives exec. A relay that died before it was made has already handed this child to
  // another parent, and no signal would come, so give up.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != relay) fail_start(report);
  // The program ignores SIGPIPE, which survives exec; the host gets the default and an empty mask.
  sigset_t none;
  ::sigemptyset(&none);
  if (!restore_default(SIGPIPE) || ::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail_start(report);
  const int null = ::open("/dev/null", O_WRONLY);
  if (null < 0 || (null != STDERR_FILENO && ::dup2(null, STDERR_FILENO) < 0)) fail_start(report);
  if (null != STDERR_FILENO) ::close(null);
  ::execve(program, argv, envp);
  fail_start(report);
}

// Forks and execs the host rather than using posix_spawn, so that the child can ask to die with the
// relay before it execs. Gives the child's pid, or -1 when it could not be started.
pid_t start_host(const char* program, char* const argv[], char* const envp[]) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t relay = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    become_host(relay, program, argv, envp, report[1]);
  }
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return -1;
  }
  // The end of the report without a word means the exec succeeded.
  int error = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n <= 0) return child;
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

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

  // An ignored SIGCHLD survives exec, and a browser or shell that ignores it hands that on: the kernel
  // would reap the host unseen, and the wait for its exit code would fail.
  restore_default(SIGCHLD);
  const pid_t child = start_host(program.c_str(), argv.data(), envp.data());
  if (child < 0) return RELAY_FAILED;

  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return RELAY_FAILED;
  }
  if (!WIFEXITED(status)) return RELAY_FAILED;
  return WEXITSTATUS(status);
}

}  // namespace tessway
