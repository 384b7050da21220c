#include "native/agent_pipe/agent_child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/base/child_process.h"
#include "src/base/owned_fd.h"

namespace tessway {
namespace asio = boost::asio;

namespace {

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
    // Should the runtime refuse the pidfd, it is closed and the child ended.
    Watched(const asio::any_io_executor& executor, ChildProcess child, OwnedFd pidfd)
        : process(std::move(child)), ended(executor) {
      ended.assign(pidfd.get());
      pidfd.release();
    }

    ChildProcess process;
    // Readable once the process has ended.
    asio::posix::stream_descriptor ended;
  };

  State(const asio::any_io_executor& executor, ChildProcess agent, ChildProcess guard, OwnedFd agent_pidfd,
        OwnedFd guard_pidfd, OwnedFd guard_input, std::function<void()> on_end)
      : agent(executor, std::move(agent), std::move(agent_pidfd)),
        guard(executor, std::move(guard), std::move(guard_pidfd)),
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
    agent.process.kill();
    guard.process.kill();
  }

  // `child` has ended, as a wait on its pidfd says. When it is the agent, what is left of its group goes
  // with it. The runtime may complete such a wait although the pidfd is not readable (a readiness it
  // fetched for a descriptor closed since reaches the one that took its place), so the end is confirmed
  // first: a group killed on a stray wake would take a running agent.
  void ended(Watched& child) {
    if (child.process.reaped()) return;
    pollfd end{child.ended.native_handle(), POLLIN, 0};
    if (::poll(&end, 1, 0) != 1) return;
    if (&child == &agent) kill_group();
    if (child.process.reap(ChildProcess::Wait::no) && &child == &agent && on_end) on_end();
  }

  static void watch(const std::shared_ptr<State>& state, Watched& child) {
    child.ended.async_wait(asio::posix::descriptor_base::wait_read,
                           [state, &child](boost::system::error_code error) {
                             if (error == asio::error::operation_aborted) return;  // the handle reaped it
                             std::lock_guard held(state->mutex);
                             state->ended(child);
                             if (!child.process.reaped() && !error) watch(state, child);
                           });
  }

  // Kills the group; a descriptor that becomes readable once the agent has ended, or nothing when the
  // agent has been reaped (here, should no descriptor be left to wait on).
  std::optional<asio::posix::stream_descriptor> kill_and_watch() {
    std::lock_guard held(mutex);
    if (agent.process.reaped()) return std::nullopt;
    kill_group();
    const int copy = ::fcntl(agent.ended.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) return asio::posix::stream_descriptor(agent.ended.get_executor(), copy);
    if (agent.process.reap(ChildProcess::Wait::until_ended) && on_end) on_end();
    return std::nullopt;
  }

  // Kills the group and reaps the agent and the guard, waiting as long as it takes.
  void end() {
    std::lock_guard held(mutex);
    kill_group();
    boost::system::error_code ignored;
    for (Watched* child : {&agent, &guard}) {
      child->process.reap(ChildProcess::Wait::until_ended);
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
  for (;;) {
    auto [error] = co_await ended->async_wait(asio::posix::descriptor_base::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
    if (error) co_return;  // abandoned: the agent's watch reaps it once it has ended
    std::lock_guard held(state->mutex);
    state->ended(state->agent);
    if (state->agent.process.reaped()) co_return;
  }
}

int AgentChild::pid() const { return state_->agent.process.pid(); }

bool AgentChild::reaped() const {
  std::lock_guard held(state_->mutex);
  return state_->agent.process.reaped();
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

  ChildOptions agent_options{.program = program.string(),
                             .arguments = {program.string()},
                             .environment = environment,
                             .stdin_fd = agent_stdin.get(),
                             .stdout_fd = agent_stdout.get(),
                             .group = ProcessGroup::its_own(),
                             .other_descriptors = OtherDescriptors::closed,
                             .parent_death = ParentDeath::kills_child};
  agent_options.arguments.insert(agent_options.arguments.end(), arguments.begin(), arguments.end());
  ChildOptions guard_options{.program = GUARD_SHELL,
                             .arguments = {GUARD_NAME, "-c", GUARD_SCRIPT},
                             .environment = {},
                             .stdin_fd = guard_stdin.get(),
                             .stdout_fd = null.get(),
                             .group = ProcessGroup::this_programs(),  // until the agent's group exists
                             .other_descriptors = OtherDescriptors::closed,
                             .parent_death = ParentDeath::leaves_child};

  // From their fork on, the agent and the guard are owned: should any step below fail, however it fails,
  // they are killed and reaped as it goes, by these handles or by the agent's.
  std::optional<ChildProcess> agent, guard;
  Spawner::instance().run([&] {
    std::error_code ignored;
    agent = start_child(agent_options, ignored);
    if (!agent) return;
    // The agent's group cannot be gone yet: until it is reaped, the agent holds it.
    guard_options.group = ProcessGroup::led_by(agent->pid());
    guard = start_child(guard_options, ignored);
  });
  if (!agent || !guard) return std::nullopt;
  OwnedFd agent_pidfd(open_pidfd(agent->pid())), guard_pidfd(open_pidfd(guard->pid()));
  if (agent_pidfd.get() < 0 || guard_pidfd.get() < 0) return std::nullopt;

  // The runtime may refuse the pidfds or the pipes (short of descriptors for its own watch, say).
  AgentChild child(std::make_shared<AgentChild::State>(executor, std::move(*agent), std::move(*guard),
                                                       std::move(agent_pidfd), std::move(guard_pidfd),
                                                       std::move(guard_input), std::move(on_end)));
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
