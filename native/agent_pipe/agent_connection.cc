#include "native/agent_pipe/agent_connection.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/stdio.hpp>

#include "native/agent_pipe/agent_methods.h"
#include "src/base/deadline.h"
#include "src/base/secret.h"

namespace tessway {
namespace asio = boost::asio;
namespace bp = boost::process::v2;
namespace msg = pipe_messages;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// A text that may hold a secret: wiped however the scope is left, an abandoned exchange included.
struct WipedText {
  std::string text;
  WipedText() = default;
  explicit WipedText(std::string t) : text(std::move(t)) {}
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { wipe(text); }
};

// Runs in the child between fork and exec, so only async-signal-safe calls.
struct ChildSignals {
  pid_t parent;

  boost::system::error_code on_exec_setup(bp::posix::default_launcher&, const bp::filesystem::path&,
                                          const char* const*) const {
    // The program ignores SIGPIPE and an ignored disposition survives exec; the agent gets the default.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The agent must not outlive a program that is killed outright.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return {errno, boost::system::system_category()};
    // The parent may have died before the line above took effect.
    if (::getppid() != parent) return {ESRCH, boost::system::system_category()};
    return {};
  }
};

// What one exchange came to, before the deadline and the kill are considered.
struct Exchange {
  Result<json::Value> outcome;
  bool kill;  // a transport or format failure: the agent is no longer fit to talk to
};

Exchange failed(std::string_view message) { return {MessageError{std::string(message)}, true}; }

Task<Exchange> exchange(AgentConnection& connection, const std::string& line, std::uint64_t id) {
  auto [write_error, written] = co_await asio::async_write(connection.stdin_pipe, asio::buffer(line), as_result);
  if (write_error || written != line.size()) co_return failed(msg::AGENT_STOPPED);

  auto reply = co_await connection.stdout_reader.read_reply_line();
  if (!reply) co_return failed(reply.error());
  WipedText reply_line(std::move(reply).value());

  auto checked = validate_reply(reply_line.text, id);
  if (!checked) co_return failed(msg::INVALID_RESPONSE);
  co_return Exchange{std::move(*checked), false};
}

bool is_initialize_with_key(std::string_view method, const json::Value& value) {
  return method == agent_methods::INITIALIZE && value.is_object() && json::get(value, "key").is_string();
}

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

ReplyReader::ReplyReader(asio::readable_pipe pipe)
    : pipe_(std::move(pipe)), buffer_(std::make_unique<std::array<char, READ_BUFFER_SIZE>>()) {}

Task<Result<std::string>> ReplyReader::read_reply_line() {
  std::string line;
  for (;;) {
    if (begin_ == end_) {
      auto [error, count] = co_await pipe_.async_read_some(asio::buffer(*buffer_), as_result);
      if (error || count == 0) {
        wipe(line);
        co_return MessageError{std::string(msg::PIPE_CLOSED)};
      }
      begin_ = 0;
      end_ = count;
    }
    const char* first = buffer_->data() + begin_;
    const char* last = buffer_->data() + end_;
    const char* feed = std::find(first, last, '\n');
    const std::size_t piece = static_cast<std::size_t>(feed == last ? last - first : feed - first + 1);
    // Checked before appending, so the limit holds whether or not a line feed has arrived yet.
    if (line.size() + piece > TRANSFER_LIMIT) {
      wipe(line);
      co_return MessageError{std::string(msg::RESPONSE_TOO_LARGE)};
    }
    line.append(first, piece);
    begin_ += piece;
    if (line.back() == '\n') co_return line;
  }
}

std::optional<Result<json::Value>> validate_reply(std::string& line, std::uint64_t id) {
  std::optional<json::Value> document = json::parse(line);
  wipe(line);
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
  // Moved out rather than copied: the rest of the document is released right after.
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
  line.text.push_back('}');

  // The device key in an "initialize" value lives no longer than it takes to write the line.
  if (is_initialize_with_key(method, value)) wipe(value.get_object()["key"].get_string());
  if (!written) co_return MessageError{std::string(msg::INVALID_REQUEST)};

  line.text.push_back('\n');
  if (line.text.size() - 1 >= TRANSFER_LIMIT) co_return MessageError{std::string(msg::REQUEST_TOO_LARGE)};

  const auto deadline = std::chrono::steady_clock::now() + connection.request_timeout;
  std::optional<Exchange> finished = co_await with_deadline(exchange(connection, line.text, id), deadline);
  wipe(line.text);

  // Abandoned by our caller (the quit sequence's deadline): stop here; the caller kills the agent.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }

  if (!finished || finished->kill) {
    co_await connection.child.kill_and_reap();
    if (!finished) co_return MessageError{std::string(msg::TIMED_OUT)};
  }
  co_return std::move(finished->outcome);
}

Result<AgentConnection> start_agent_process(asio::any_io_executor executor, const SpawnOptions& options) {
  asio::writable_pipe to_agent(executor);
  asio::readable_pipe from_agent(executor);
  boost::system::error_code error;
  bp::process process = bp::default_process_launcher()(
      executor, error, options.program, options.arguments, bp::process_stdio{to_agent, from_agent, nullptr},
      bp::process_environment(options.environment), ChildSignals{::getpid()});
  if (error) return MessageError{std::string(msg::CANNOT_START)};
  // A larger pipe lets a big reply flow with fewer hand-overs between the two processes; the reader's
  // own buffer stays 8 KiB. Best effort: the default size still works.
  ::fcntl(from_agent.native_handle(), F_SETPIPE_SZ, 1 << 20);
  return AgentConnection{AgentChild(std::move(process)), std::move(to_agent), ReplyReader(std::move(from_agent)), 0,
                         options.request_timeout};
}

void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace tessway
