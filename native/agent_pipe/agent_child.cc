#include "native/agent_pipe/agent_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessway {
namespace asio = boost::asio;

namespace {

// A descriptor closed when it goes out of scope.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&&) = delete;
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// The guard of the agent's group: a member of the group that outlives this program when it is killed
// outright. It is a shell that waits for the end of its standard input, a pipe whose other end only this
// program holds, so that end comes when the program is gone, however it went; then it kills its own
// process group, the agent's, itself included. It costs one small process (Debian's dash: under
// 250 KiB of memory of its own).
constexpr const char* GUARD_SHELL = "/bin/sh";
constexpr const char* GUARD_NAME = "tessway-agent-guard";
constexpr const char* GUARD_SCRIPT = "read _; kill -KILL 0";

// Every agent is forked from this thread. The kernel sends a child its parent-death signal when the
// thread that forked it ends, not when the process does; this thread never ends, so the agent goes
// exactly when the program does, whichever thread asked for it.
class Spawner {
 public:
  static Spawner& instance() {
    // Never destroyed: its thread has to outlive every agent.
    static Spawner* const spawner = new Spawner;
    return *spawner;
  }

  // Runs `job` on the spawning thread and returns when it is done.
  void run(const std::function<void()>& job) {
    Request request{job};
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(&request);
    }
    queued_.notify_one();
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return request.done; });
  }

 private:
  // Lives in the asking thread's frame; the spawning thread no longer touches it once `done` is set.
  struct Request {
    const std::function<void()>& job;
    bool done = false;
  };

  Spawner() { std::thread([this] { serve(); }).detach(); }

  [[noreturn]] void serve() {
    for (;;) {
      Request* request = nullptr;
      {
        std::unique_lock lock(mutex_);
        queued_.wait(lock, [this] { return !queue_.empty(); });
        request = queue_.front();
        queue_.pop_front();
      }
      request->job();
      {
        std::lock_guard lock(mutex_);
        request->done = true;
      }
      finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable finished_;
  std::deque<Request*> queue_;
};

// What a child needs between fork and exec, all made before the fork: a forked copy of a threaded
// program may call nothing that takes a lock another thread could have held (the allocator's among them).
struct ChildPlan {
  pid_t parent;
  pid_t group;            // the process group to join; 0 for one of its own
  bool dies_with_parent;  // the agent does; the guard must outlive the program
  int stdin_fd, stdout_fd, stderr_fd;
  const char* program;
  char* const* argv;
  char* const* envp;
  int status_fd = -1;  // close-on-exec; receives errno when the child cannot become the program
};

// Makes `fd` the descriptor `target`, kept across exec.
bool move_to(int fd, int target) {
  if (fd == target) return ::fcntl(target, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// Runs in the child between fork and exec: only async-signal-safe calls. Never returns.
[[noreturn]] void become(const ChildPlan& plan) {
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
  if (::setpgid(0, plan.group) != 0) error = errno;
  if (error == 0 && plan.dies_with_parent) {
    // The child must not outlive a program that is killed outright.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) error = errno;
    // The parent may have died before the line above took effect.
    if (error == 0 && ::getppid() != plan.parent) error = ESRCH;
  }
  if (error == 0 && !(move_to(plan.stdin_fd, STDIN_FILENO) && move_to(plan.stdout_fd, STDOUT_FILENO) &&
                      move_to(plan.stderr_fd, STDERR_FILENO))) {
    error = errno;
  }
  if (error == 0) {
    // The child gets its three standard streams and nothing else: a stray copy of a pipe end would keep
    // the pipe open after the agent closed its own, or after it was killed, if a helper inherited it.
    // (Close-on-exec rather than close: the status pipe must stay open until exec succeeds.)
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      rlimit limit{};
      rlim_t last = 1 << 16;
      if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) last = limit.rlim_cur;
      for (rlim_t fd = 3; fd < std::min<rlim_t>(last, 1 << 20); ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    ::execve(plan.program, plan.argv, plan.envp);
    error = errno;
  }
  (void)!::write(plan.status_fd, &error, sizeof error);
  ::_exit(127);
}

// Forks and execs on the calling thread. The process id, or -1 when the child could not become the
// program (it has been reaped then).
pid_t fork_child(ChildPlan plan) {
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return -1;
  OwnedFd status_read(status[0]), status_write(status[1]);
  plan.status_fd = status_write.get();

  // No signal handler may run in the child before it has reset them.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) become(plan);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return -1;

  status_write.reset();
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(status_read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return pid;  // the status pipe closed on exec
  // The child could not become the program; it has ended or is ending.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

// Kills `pid`, with the group it leads when `group`, and waits until it has been reaped.
void kill_and_wait(pid_t pid, bool group) {
  if (group) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The array exec takes: pointers into `texts`, then a null pointer.
std::vector<char*> null_terminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The agent and its guard from their fork until the handle takes them over. Should a step of the start fail
// before then, however it fails, they are killed and reaped as this goes.
struct Forked {
  Forked() = default;
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;
  ~Forked() {
    if (agent > 0) kill_and_wait(agent, true);
    if (guard > 0) kill_and_wait(guard, false);
  }
  // The handle owns them from now on.
  void hand_over() { agent = guard = -1; }

  pid_t agent = -1;
  pid_t guard = -1;
};

// Forks the agent, then its group's guard, into `forked`; on the spawning thread.
void fork_agent_and_guard(const std::filesystem::path& program_path, const std::vector<std::string>& argument_list,
                          const std::vector<std::string>& environment_list, int stdin_fd, int stdout_fd, int null_fd,
                          int guard_input_fd, Forked& forked) {
  const std::string program = program_path.string();
  std::vector<std::string> arguments{program};
  arguments.insert(arguments.end(), argument_list.begin(), argument_list.end());
  std::vector<std::string> environment = environment_list;
  const std::vector<char*> argv = null_terminated(arguments);
  const std::vector<char*> envp = null_terminated(environment);
  char* guard_argv[] = {const_cast<char*>(GUARD_NAME), const_cast<char*>("-c"), const_cast<char*>(GUARD_SCRIPT),
                        nullptr};
  char* guard_envp[] = {nullptr};

  forked.agent = fork_child({::getpid(), 0, true, stdin_fd, stdout_fd, null_fd, program.c_str(), argv.data(),
                             envp.data()});
  if (forked.agent < 0) return;
  // The agent's group cannot be gone yet: until it is reaped, the agent holds it.
  forked.guard = fork_child({::getpid(), forked.agent, false, guard_input_fd, null_fd, null_fd, GUARD_SHELL,
                             guard_argv, guard_envp});
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A pipe of the runtime's on `fd`; should the runtime refuse it, `fd` is still closed.
template <class Pipe>
Pipe runtime_pipe(const asio::any_io_executor& executor, OwnedFd& fd) {
  Pipe pipe(executor);
  pipe.assign(fd.get());
  fd.release();
  return pipe;
}

}  // namespace

// Shared by the handle and the pending watches of the agent's and the guard's ends; every member but the
// pids is used with `mutex` held.
struct AgentChild::State {
  // A child of this program, watched through a pidfd.
  struct Watched {
    // The pidfd is closed should the runtime refuse it.
    Watched(const asio::any_io_executor& executor, pid_t pid, OwnedFd pidfd) : pid(pid), ended(executor) {
      ended.assign(pidfd.get());
      pidfd.release();
    }

    const pid_t pid;
    // Readable once the process has ended.
    asio::posix::stream_descriptor ended;
    bool reaped = false;
  };

  State(const asio::any_io_executor& executor, const Forked& forked, OwnedFd agent_pidfd, OwnedFd guard_pidfd,
        OwnedFd guard_input, std::function<void()> on_end)
      : agent(executor, forked.agent, std::move(agent_pidfd)),
        guard(executor, forked.guard, std::move(guard_pidfd)),
        guard_input(std::move(guard_input)),
        on_end(std::move(on_end)) {}

  std::mutex mutex;
  Watched agent;
  Watched guard;
  // The write end of the guard's standard input, which only this program holds.
  OwnedFd guard_input;
  std::function<void()> on_end;

  // SIGKILL to what is left of the agent's group, while the group's id is still the agent's.
  void kill_group() {
    if (!agent.reaped) {
      ::kill(-agent.pid, SIGKILL);
      ::kill(agent.pid, SIGKILL);  // should the agent have moved to another group
    }
    if (!guard.reaped) ::kill(guard.pid, SIGKILL);
  }

  // Reaps `child` if it has ended, waiting for that when `wait`; true when this call reaped it.
  static bool reap(Watched& child, bool wait) {
    if (child.reaped) return false;
    siginfo_t info{};
    int result;
    do {
      result = ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | (wait ? 0 : WNOHANG));
    } while (result != 0 && errno == EINTR);
    // ECHILD would mean nothing is left to reap.
    child.reaped = (result == 0 && info.si_pid == child.pid) || (result != 0 && errno == ECHILD);
    return child.reaped;
  }

  // `child` has ended. When it is the agent, what is left of its group goes with it.
  void ended(Watched& child) {
    if (child.reaped) return;
    if (&child == &agent) kill_group();
    if (reap(child, false) && &child == &agent && on_end) on_end();
  }

  static void watch(const std::shared_ptr<State>& state, Watched& child) {
    child.ended.async_wait(asio::posix::descriptor_base::wait_read,
                           [state, &child](boost::system::error_code error) {
                             if (error == asio::error::operation_aborted) return;  // the handle reaped it
                             std::lock_guard held(state->mutex);
                             state->ended(child);
                             if (!child.reaped && !error) watch(state, child);
                           });
  }

  // Kills the group; a descriptor that becomes readable once the agent has ended, or nothing when the
  // agent has been reaped (here, should no descriptor be left to wait on).
  std::optional<asio::posix::stream_descriptor> kill_and_watch() {
    std::lock_guard held(mutex);
    if (agent.reaped) return std::nullopt;
    kill_group();
    const int copy = ::fcntl(agent.ended.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) return asio::posix::stream_descriptor(agent.ended.get_executor(), copy);
    if (reap(agent, true) && on_end) on_end();
    return std::nullopt;
  }

  // Kills the group and reaps the agent and the guard, waiting as long as it takes.
  void end() {
    std::lock_guard held(mutex);
    kill_group();
    boost::system::error_code ignored;
    for (Watched* child : {&agent, &guard}) {
      reap(*child, true);
      child->ended.close(ignored);
    }
    guard_input.reset();
  }
};

AgentChild::AgentChild(std::shared_ptr<State> state) : state_(std::move(state)) {}

AgentChild& AgentChild::operator=(AgentChild&& other) noexcept {
  if (this != &other) {
    if (state_) state_->end();
    state_ = std::move(other.state_);
  }
  return *this;
}

AgentChild::~AgentChild() {
  if (state_) state_->end();
}

Task<void> AgentChild::kill_and_reap() {
  const std::shared_ptr<State> state = state_;
  std::optional<asio::posix::stream_descriptor> ended = state->kill_and_watch();
  if (!ended) co_return;
  auto [error] = co_await ended->async_wait(asio::posix::descriptor_base::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
  if (error) co_return;  // abandoned: the agent's watch reaps it once it has ended
  std::lock_guard held(state->mutex);
  state->ended(state->agent);
}

int AgentChild::pid() const { return state_->agent.pid; }

bool AgentChild::reaped() const {
  std::lock_guard held(state_->mutex);
  return state_->agent.reaped;
}

std::optional<StartedAgent> start_agent_child(const asio::any_io_executor& executor,
                                              const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments,
                                              const std::vector<std::string>& environment,
                                              std::function<void()> on_end) {
  // Every descriptor made here is close-on-exec from the start, so no other child that this process
  // starts meanwhile inherits one; the agent and the guard get theirs as 0, 1 and 2 through dup2, which
  // clears it.
  int to_agent[2], from_agent[2], to_guard[2];
  if (::pipe2(to_agent, O_CLOEXEC) != 0) return std::nullopt;
  OwnedFd agent_stdin(to_agent[0]), our_stdin_end(to_agent[1]);
  if (::pipe2(from_agent, O_CLOEXEC) != 0) return std::nullopt;
  OwnedFd our_stdout_end(from_agent[0]), agent_stdout(from_agent[1]);
  if (::pipe2(to_guard, O_CLOEXEC) != 0) return std::nullopt;
  OwnedFd guard_stdin(to_guard[0]), guard_input(to_guard[1]);
  OwnedFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null.get() < 0) return std::nullopt;

  Forked forked;
  Spawner::instance().run([&] {
    fork_agent_and_guard(program, arguments, environment, agent_stdin.get(), agent_stdout.get(), null.get(),
                         guard_stdin.get(), forked);
  });
  if (forked.agent < 0 || forked.guard < 0) return std::nullopt;
  OwnedFd agent_pidfd(open_pidfd(forked.agent)), guard_pidfd(open_pidfd(forked.guard));
  if (agent_pidfd.get() < 0 || guard_pidfd.get() < 0) return std::nullopt;

  // The runtime may refuse the pidfds or the pipes (short of descriptors for its own watch, say): the
  // agent and its guard are ended then, by `forked` until the handle has them and by the handle after.
  AgentChild child(std::make_shared<AgentChild::State>(executor, forked, std::move(agent_pidfd),
                                                       std::move(guard_pidfd), std::move(guard_input),
                                                       std::move(on_end)));
  forked.hand_over();
  const std::shared_ptr<AgentChild::State>& state = child.state_;
  {
    std::lock_guard held(state->mutex);
    AgentChild::State::watch(state, state->agent);
    AgentChild::State::watch(state, state->guard);
  }

  // Our ends are used straight while they take or give bytes, and waited on only when they cannot.
  ::fcntl(our_stdin_end.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(our_stdout_end.get(), F_SETFL, O_NONBLOCK);
  return StartedAgent{std::move(child), runtime_pipe<asio::writable_pipe>(executor, our_stdin_end),
                      runtime_pipe<asio::readable_pipe>(executor, our_stdout_end)};
}

}  // namespace tessway
