#include "native/agent_pipe/agent_connection.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/monotonic_resource.hpp>

#include "native/agent_pipe/agent_methods.h"
#include "src/base/secret.h"

namespace tessway {
namespace asio = boost::asio;
namespace bp = boost::process::v2;
namespace msg = pipe_messages;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// A reply line longer than this gets room for the largest reply at once.
constexpr std::size_t LARGE_REPLY = 8 * READ_BUFFER_SIZE;

// A text that may hold a secret: wiped however the scope is left, an abandoned exchange included.
struct WipedText {
  std::string text;
  WipedText() = default;
  explicit WipedText(std::string t) : text(std::move(t)) {}
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { wipe(text); }
};

// A descriptor closed when it goes out of scope.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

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

// What the child needs between fork and exec, all made before the fork: a forked copy of a threaded
// program may call nothing that takes a lock another thread could have held (the allocator's among them).
struct ChildPlan {
  pid_t parent;
  int stdin_fd, stdout_fd, stderr_fd;
  int status_fd;  // close-on-exec; receives errno when the child cannot become the agent
  const char* program;
  char* const* argv;
  char* const* envp;
};

// Makes `fd` the descriptor `target`, kept across exec.
bool move_to(int fd, int target) {
  if (fd == target) return ::fcntl(target, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// Runs in the child between fork and exec: only async-signal-safe calls. Never returns.
[[noreturn]] void become_agent(const ChildPlan& plan) {
  // The program's signal handlers are not the agent's: every caught signal goes back to its default, and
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
  // The agent must not outlive a program that is killed outright.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) error = errno;
  // The parent may have died before the line above took effect.
  if (error == 0 && ::getppid() != plan.parent) error = ESRCH;
  if (error == 0 && !(move_to(plan.stdin_fd, STDIN_FILENO) && move_to(plan.stdout_fd, STDOUT_FILENO) &&
                      move_to(plan.stderr_fd, STDERR_FILENO))) {
    error = errno;
  }
  if (error == 0) {
    // The agent gets its three standard streams and nothing else: a stray copy of a pipe end would keep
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

// Forks and execs the agent on the calling thread. The process id, or -1.
pid_t fork_agent(const SpawnOptions& options, int stdin_fd, int stdout_fd, int stderr_fd) {
  const std::string program = options.program.string();
  std::vector<std::string> arguments{program};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = options.environment;
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return -1;
  OwnedFd status_read(status[0]), status_write(status[1]);
  const ChildPlan plan{::getpid(), stdin_fd, stdout_fd, stderr_fd, status_write.get(), program.c_str(),
                       argv.data(), envp.data()};

  // No signal handler may run in the child before it has reset them.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) become_agent(plan);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return -1;

  ::close(status_write.release());
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(status_read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return pid;  // the status pipe closed on exec
  // The child could not become the agent; it has ended or is ending.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

// One read or write on a pipe that waits, started through the exchange's deadline: (error, bytes).
template <class Pipe, class Buffer>
auto wait_some(ExchangeDeadline& deadline, Pipe& pipe, Buffer buffer) {
  return asio::async_initiate<decltype(as_result), void(boost::system::error_code, std::size_t)>(
      [&deadline, &pipe, buffer](auto handler) {
        deadline.start(std::move(handler), [&pipe, &buffer](auto started) {
          if constexpr (std::is_same_v<Pipe, asio::readable_pipe>) {
            pipe.async_read_some(buffer, std::move(started));
          } else {
            pipe.async_write_some(buffer, std::move(started));
          }
        });
      },
      as_result);
}

// Writes the whole line. Straight into the pipe while it takes bytes; only a full pipe makes it wait.
Task<bool> write_line(AgentConnection& connection, std::string_view line) {
  const int fd = connection.stdin_pipe.native_handle();
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n > 0) {
      line.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) co_return false;
    auto [error, written] = co_await wait_some(connection.deadline, connection.stdin_pipe, asio::buffer(line));
    if (error || written == 0) co_return false;
    line.remove_prefix(written);
  }
  co_return true;
}

// What one exchange came to, before the deadline and the kill are considered.
struct Exchange {
  Result<json::Value> outcome;
  bool kill;  // a transport or format failure: the agent is no longer fit to talk to
};

Exchange failed(std::string_view message) { return {MessageError{std::string(message)}, true}; }

Task<Exchange> exchange(AgentConnection& connection, const std::string& line, std::uint64_t id) {
  if (!co_await write_line(connection, line)) co_return failed(msg::AGENT_STOPPED);

  json::PieceParser parser(reply_storage(READ_BUFFER_SIZE));
  auto reply = co_await connection.stdout_reader.read_reply_line(connection.deadline, &parser);
  if (!reply) co_return failed(reply.error());
  WipedText reply_line(std::move(reply).value());

  std::optional<json::Value> document = parser.finish();
  wipe(reply_line.text);
  auto checked = check_reply(std::move(document), id);
  if (!checked) co_return failed(msg::INVALID_RESPONSE);
  co_return Exchange{std::move(*checked), false};
}

bool is_initialize_with_key(std::string_view method, const json::Value& value) {
  return method == agent_methods::INITIALIZE && value.is_object() && json::get(value, "key").is_string();
}

// Ends the connection's exchange however the request's frame is left, abandonment included.
class ExchangeScope {
 public:
  explicit ExchangeScope(AgentConnection& connection) : deadline_(connection.deadline) {
    deadline_.begin(ExchangeDeadline::Clock::now() + connection.request_timeout, &connection.stdin_pipe,
                    &connection.stdout_reader.pipe());
  }
  ExchangeScope(const ExchangeScope&) = delete;
  ExchangeScope& operator=(const ExchangeScope&) = delete;
  ~ExchangeScope() {
    if (!over_) deadline_.end();
  }
  // True when the deadline passed before the exchange was over.
  bool finish() {
    over_ = true;
    return deadline_.end();
  }

 private:
  ExchangeDeadline& deadline_;
  bool over_ = false;
};

}  // namespace

AgentChild::AgentChild(bp::process process) : process_(std::move(process)), pid_(process_.id()) {}

Task<void> AgentChild::kill_and_reap() {
  if (reaped_) co_return;
  // Not reaped yet, so the pid cannot have been handed to another process.
  ::kill(pid_, SIGKILL);
  auto [error, exit_code] = co_await process_.async_wait(as_result);
  if (error == asio::error::operation_aborted) co_return;  // abandoned: not reaped yet
  reaped_ = true;
  // Nothing left to kill; detaching keeps the handle's destructor away from a recycled pid.
  process_.detach();
}

struct ExchangeDeadline::State {
  explicit State(const asio::any_io_executor& executor) : timer(executor) {}

  std::mutex mutex;
  asio::steady_timer timer;
  bool armed = false;
  Clock::time_point armed_for;
  bool in_exchange = false;
  bool passed = false;
  Clock::time_point deadline;
  asio::writable_pipe* to_agent = nullptr;
  asio::readable_pipe* from_agent = nullptr;

  // With `mutex` held.
  static void arm(const std::shared_ptr<State>& state, Clock::time_point when) {
    state->armed = true;
    state->armed_for = when;
    state->timer.expires_at(when);
    state->timer.async_wait([state](boost::system::error_code error) { fire(state, error); });
  }

  static void fire(const std::shared_ptr<State>& state, boost::system::error_code error) {
    if (error == asio::error::operation_aborted) return;  // re-armed, or the connection is gone
    std::lock_guard held(state->mutex);
    state->armed = false;
    if (!state->in_exchange || state->passed) return;
    // Armed for an earlier exchange, which ended in time: wait on for this one.
    if (Clock::now() < state->deadline) return arm(state, state->deadline);
    state->passed = true;
    boost::system::error_code ignored;
    if (state->to_agent != nullptr) state->to_agent->cancel(ignored);
    if (state->from_agent != nullptr) state->from_agent->cancel(ignored);
  }

  // With `mutex` held.
  void stop() {
    in_exchange = false;
    to_agent = nullptr;
    from_agent = nullptr;
  }
};

ExchangeDeadline::ExchangeDeadline(const asio::any_io_executor& executor)
    : state_(std::make_shared<State>(executor)) {}

ExchangeDeadline& ExchangeDeadline::operator=(ExchangeDeadline&& other) noexcept {
  if (this != &other) {
    ExchangeDeadline gone(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

ExchangeDeadline::~ExchangeDeadline() {
  if (!state_) return;
  // The pending wait holds the state; cancelling it lets both go.
  std::lock_guard held(state_->mutex);
  state_->stop();
  state_->timer.cancel();
}

void ExchangeDeadline::begin(Clock::time_point deadline, asio::writable_pipe* to_agent,
                             asio::readable_pipe* from_agent) {
  std::lock_guard held(state_->mutex);
  state_->in_exchange = true;
  state_->passed = false;
  state_->deadline = deadline;
  state_->to_agent = to_agent;
  state_->from_agent = from_agent;
  if (!state_->armed || state_->armed_for > deadline) State::arm(state_, deadline);
}

bool ExchangeDeadline::end() {
  std::lock_guard held(state_->mutex);
  state_->stop();
  return state_->passed;
}

std::unique_lock<std::mutex> ExchangeDeadline::hold() const { return std::unique_lock(state_->mutex); }

bool ExchangeDeadline::passed(const std::unique_lock<std::mutex>&) const {
  return state_->in_exchange && state_->passed;
}

ReplyReader::ReplyReader(asio::readable_pipe pipe)
    : pipe_(std::move(pipe)), buffer_(std::make_unique<std::array<char, READ_BUFFER_SIZE>>()) {}

Task<Result<std::string>> ReplyReader::read_reply_line(ExchangeDeadline& deadline, json::PieceParser* parser) {
  std::string line;
  // The first read of a reply usually comes before the agent has answered, so it starts out waiting (the
  // wait itself still takes bytes that are already there); later ones try the pipe straight first.
  bool answered = false;
  for (;;) {
    if (begin_ == end_) {
      ssize_t count = -1;
      errno = EAGAIN;
      if (answered) count = ::read(pipe_.native_handle(), buffer_->data(), buffer_->size());
      answered = true;
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto [error, waited] = co_await wait_some(deadline, pipe_, asio::buffer(*buffer_));
        count = error ? -1 : static_cast<ssize_t>(waited);
      }
      if (count <= 0) {
        wipe(line);
        co_return MessageError{std::string(msg::PIPE_CLOSED)};
      }
      begin_ = 0;
      end_ = static_cast<std::size_t>(count);
    }
    const char* first = buffer_->data() + begin_;
    const char* last = buffer_->data() + end_;
    const char* feed = static_cast<const char*>(std::memchr(first, '\n', static_cast<std::size_t>(last - first)));
    const std::size_t piece = static_cast<std::size_t>(feed == nullptr ? last - first : feed - first + 1);
    // Checked before appending, so the limit holds whether or not a line feed has arrived yet.
    if (line.size() + piece > TRANSFER_LIMIT) {
      wipe(line);
      co_return MessageError{std::string(msg::RESPONSE_TOO_LARGE)};
    }
    // A line that outgrows a few buffers is a large reply: room for the largest one is made once, rather
    // than copying the line over and over as it grows.
    if (feed == nullptr && line.capacity() - line.size() < piece) {
      line.reserve(line.size() + piece <= LARGE_REPLY ? LARGE_REPLY : TRANSFER_LIMIT);
    }
    line.append(first, piece);
    if (parser != nullptr) parser->feed(std::string_view(first, piece));
    begin_ += piece;
    if (feed != nullptr) co_return line;
  }
}

boost::json::storage_ptr reply_storage(std::size_t expected_size) {
  // A large reply is built and freed without a call to the allocator per element.
  return boost::json::make_shared_resource<boost::json::monotonic_resource>(expected_size);
}

std::optional<Result<json::Value>> validate_reply(std::string& line, std::uint64_t id) {
  std::optional<json::Value> document = json::parse(line, reply_storage(line.size()));
  wipe(line);
  return check_reply(std::move(document), id);
}

std::optional<Result<json::Value>> check_reply(std::optional<json::Value> document, std::uint64_t id) {
  if (!document || !document->is_object()) return std::nullopt;
  json::Object& reply = document->get_object();

  // The id must have been written as a plain non-negative integer; the parser keeps such a token as an
  // integer kind, and a fraction or exponent as a double.
  const json::Value* reply_id = reply.if_contains("id");
  if (reply_id == nullptr) return std::nullopt;
  if (reply_id->is_uint64()) {
    if (reply_id->get_uint64() != id) return std::nullopt;
  } else if (reply_id->is_int64()) {
    if (reply_id->get_int64() < 0 || static_cast<std::uint64_t>(reply_id->get_int64()) != id) return std::nullopt;
  } else {
    return std::nullopt;
  }

  json::Value* result = reply.if_contains("result");
  const json::Value* error = reply.if_contains("error");
  if ((result == nullptr) == (error == nullptr)) return std::nullopt;
  if (error != nullptr) {
    if (!error->is_string()) return std::nullopt;
    return Result<json::Value>(MessageError{std::string(error->get_string())});
  }
  // Moved out rather than copied: it keeps the arena, and the rest of the document is released right after.
  return Result<json::Value>(std::move(*result));
}

Task<Result<json::Value>> pipe_request(AgentConnection& connection, std::string method, json::Value value) {
  // Advanced before anything can fail, so a refused request still uses up its id.
  const std::uint64_t id = ++connection.request_counter;

  // The request object, written compactly with its members in sorted order: "id", "method", "value".
  WipedText line;
  line.text.reserve(REQUEST_BUFFER_CAPACITY);
  char digits[24];
  const auto id_end = std::to_chars(digits, digits + sizeof digits, id).ptr;
  line.text.append("{\"id\":").append(digits, id_end).append(",\"method\":");
  bool written = json::write(json::Value(json::String(method)), line.text);
  line.text.append(",\"value\":");
  written = written && json::write(value, line.text);

  // The device key in an "initialize" value lives no longer than it takes to write the line.
  if (is_initialize_with_key(method, value)) wipe(value.get_object()["key"].get_string());
  if (!written) co_return MessageError{std::string(msg::INVALID_REQUEST)};

  // The line may hold the key by now: its closing bytes go in without leaving an outgrown copy behind.
  reserve_wiped(line.text, 2);
  line.text.append("}\n");
  if (line.text.size() - 1 >= TRANSFER_LIMIT) co_return MessageError{std::string(msg::REQUEST_TOO_LARGE)};

  ExchangeScope scope(connection);
  Exchange finished = co_await exchange(connection, line.text, id);
  const bool deadline_passed = scope.finish();
  wipe(line.text);

  // Abandoned by our caller (the quit sequence's deadline): stop here; the caller kills the agent.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }

  // An exchange that completed although its deadline passed meanwhile stands: it did not wait past it.
  if (finished.kill) {
    co_await connection.child.kill_and_reap();
    if (deadline_passed) co_return MessageError{std::string(msg::TIMED_OUT)};
  }
  co_return std::move(finished.outcome);
}

Result<AgentConnection> start_agent_process(asio::any_io_executor executor, const SpawnOptions& options) {
  // Every descriptor made here is close-on-exec from the start, so no other child that this process
  // starts meanwhile inherits one; the agent gets its ends as 0, 1 and 2 through dup2, which clears it.
  int to_agent[2], from_agent[2];
  if (::pipe2(to_agent, O_CLOEXEC) != 0) return MessageError{std::string(msg::CANNOT_START)};
  OwnedFd agent_stdin(to_agent[0]), our_stdin_end(to_agent[1]);
  if (::pipe2(from_agent, O_CLOEXEC) != 0) return MessageError{std::string(msg::CANNOT_START)};
  OwnedFd our_stdout_end(from_agent[0]), agent_stdout(from_agent[1]);
  OwnedFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null.get() < 0) return MessageError{std::string(msg::CANNOT_START)};

  pid_t pid = -1;
  Spawner::instance().run([&] { pid = fork_agent(options, agent_stdin.get(), agent_stdout.get(), null.get()); });
  if (pid < 0) return MessageError{std::string(msg::CANNOT_START)};
  bp::process process(executor, pid);

  // Our ends are used straight while they take or give bytes, and waited on only when they cannot.
  ::fcntl(our_stdin_end.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(our_stdout_end.get(), F_SETFL, O_NONBLOCK);
  asio::writable_pipe stdin_pipe(executor, our_stdin_end.release());
  asio::readable_pipe stdout_pipe(executor, our_stdout_end.release());
  // A larger pipe lets a big reply flow with fewer hand-overs between the two processes; the reader's
  // own buffer stays 8 KiB. Best effort: the default size still works.
  ::fcntl(stdout_pipe.native_handle(), F_SETPIPE_SZ, 1 << 20);
  return AgentConnection{AgentChild(std::move(process)), std::move(stdin_pipe), ReplyReader(std::move(stdout_pipe)),
                         0,
                         options.request_timeout,
                         ExchangeDeadline(executor)};
}

void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace tessway
