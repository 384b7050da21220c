#include "src/base/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "src/base/owned_fd.h"

namespace tessway {

namespace {

// What the child needs between fork and exec besides its options, all made before the fork: a forked
// copy of a threaded program may call nothing that takes a lock another thread could have held (the
// allocator's among them).
struct Prepared {
  pid_t parent;
  int null_fd;
  char* const* argv;
  char* const* envp;
  int status_fd;  // close-on-exec; receives errno when the child cannot become the program
};

// The array exec takes: pointers into `texts`, then a null pointer. (Exec writes through none of them.)
std::vector<char*> null_terminated(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Makes `fd` the descriptor `target`, kept across exec; an inherited stream stays as it is.
bool move_to(int fd, int target) {
  if (fd == INHERITED_STREAM) return true;
  if (fd == target) return ::fcntl(target, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// Marks every descriptor above the standard streams close-on-exec. (Not closed: the status pipe must stay
// open until exec succeeds.)
void close_on_exec_from_3() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  rlimit limit{};
  rlim_t last = 1 << 16;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) last = limit.rlim_cur;
  for (rlim_t fd = 3; fd < std::min<rlim_t>(last, 1 << 20); ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// Runs in the child between fork and exec: only async-signal-safe calls. Never returns.
[[noreturn]] void become(const ChildOptions& options, pid_t group, const Prepared& prepared) {
  // The program's signal handlers are not the child's: every caught signal goes back to its default, and
  // so does SIGPIPE, which the program ignores (an ignored disposition survives exec).
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    if (signal == SIGPIPE || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)) {
      ::sigaction(signal, &default_action, nullptr);
    }
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int error = 0;
  if (group >= 0 && ::setpgid(0, group) != 0) error = errno;
  if (error == 0 && options.parent_death == ParentDeath::kills_child) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) error = errno;
    // A parent that died before the line above took effect has already handed this child to another
    // parent, and no signal would come.
    if (error == 0 && ::getppid() != prepared.parent) error = ESRCH;
  }
  if (error == 0 && !(move_to(options.stdin_fd, STDIN_FILENO) && move_to(options.stdout_fd, STDOUT_FILENO) &&
                      move_to(prepared.null_fd, STDERR_FILENO))) {
    error = errno;
  }
  if (error == 0) {
    // A stray copy of a pipe end would keep the pipe open after its owner closed its own.
    if (options.other_descriptors == OtherDescriptors::closed) close_on_exec_from_3();
    ::execve(options.program.c_str(), prepared.argv, prepared.envp);
    error = errno;
  }
  (void)!::write(prepared.status_fd, &error, sizeof error);
  ::_exit(127);
}

std::optional<ChildProcess> failed(std::error_code& error, int number) {
  error.assign(number, std::system_category());
  return std::nullopt;
}

}  // namespace

std::optional<ChildProcess> start_child(const ChildOptions& options, std::error_code& error) {
  error.clear();
  const std::vector<char*> argv = null_terminated(options.arguments);
  const std::vector<char*> envp = null_terminated(options.environment);
  // Close-on-exec from the start, so that no other child that this process starts meanwhile inherits one.
  OwnedFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null.get() < 0) return failed(error, errno);
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return failed(error, errno);
  OwnedFd status_read(status[0]), status_write(status[1]);
  const Prepared prepared{::getpid(), null.get(), argv.data(), envp.data(), status_write.get()};

  // No signal handler may run in the child before it has reset them.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) become(options, options.group.id_, prepared);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return failed(error, fork_error);
  ChildProcess child(pid, options.group.id_ == 0);

  status_write.reset();
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(status_read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return child;  // the status pipe closed on exec
  // The child could not become the program; it has ended or is ending, and goes with its handle.
  return failed(error, n == sizeof child_error ? child_error : EIO);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      leads_group_(other.leads_group_),
      reaped_(std::exchange(other.reaped_, true)),
      exit_code_(other.exit_code_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill();
    reap(Wait::until_ended);
    pid_ = std::exchange(other.pid_, -1);
    leads_group_ = other.leads_group_;
    reaped_ = std::exchange(other.reaped_, true);
    exit_code_ = other.exit_code_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  kill();
  reap(Wait::until_ended);
}

void ChildProcess::kill() {
  if (reaped_) return;
  if (leads_group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // also should the child have moved to another group
}

bool ChildProcess::reap(Wait wait) {
  if (reaped_) return false;
  siginfo_t info{};
  int result;
  do {
    result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | (wait == Wait::no ? WNOHANG : 0));
  } while (result != 0 && errno == EINTR);
  // ECHILD: nothing is left to reap.
  reaped_ = (result == 0 && info.si_pid == pid_) || (result != 0 && errno == ECHILD);
  if (reaped_ && result == 0 && info.si_code == CLD_EXITED) exit_code_ = info.si_status;
  return reaped_;
}

}  // namespace tessway
