#include "native/agent_pipe/agent_connection.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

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
  // An ended agent reads no more, even where a process it left behind holds its input open.
  if (connection.deadline.agent_ended()) co_return false;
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

struct ExchangeDeadline::State {
  explicit State(const asio::any_io_executor& executor) : timer(executor) {}

  std::mutex mutex;
  asio::steady_timer timer;
  bool armed = false;
  Clock::time_point armed_for;
  bool in_exchange = false;
  bool passed = false;
  bool agent_ended = false;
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
    state->cancel_waits();
  }

  // With `mutex` held.
  void cancel_waits() {
    boost::system::error_code ignored;
    if (to_agent != nullptr) to_agent->cancel(ignored);
    if (from_agent != nullptr) from_agent->cancel(ignored);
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

std::function<void()> ExchangeDeadline::agent_end_notice() const {
  return [weak = std::weak_ptr<State>(state_)] {
    const std::shared_ptr<State> state = weak.lock();
    if (!state) return;
    std::lock_guard held(state->mutex);
    state->agent_ended = true;
    if (state->in_exchange) state->cancel_waits();
  };
}

bool ExchangeDeadline::agent_ended() const {
  std::lock_guard held(state_->mutex);
  return state_->agent_ended;
}

std::unique_lock<std::mutex> ExchangeDeadline::hold() const { return std::unique_lock(state_->mutex); }

bool ExchangeDeadline::stopped(const std::unique_lock<std::mutex>&) const {
  return state_->agent_ended || (state_->in_exchange && state_->passed);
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
      if (answered) count = read_now();
      answered = true;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto [error, waited] = co_await wait_some(deadline, pipe_, asio::buffer(*buffer_));
        count = error ? -1 : static_cast<ssize_t>(waited);
        // What an ended agent wrote before its end is still read; nothing more is waited for.
        if (error && deadline.agent_ended()) count = read_now();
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

ssize_t ReplyReader::read_now() {
  ssize_t count;
  do {
    count = ::read(pipe_.native_handle(), buffer_->data(), buffer_->size());
  } while (count < 0 && errno == EINTR);
  return count;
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
  ExchangeDeadline deadline(executor);
  std::optional<StartedAgent> started = start_agent_child(executor, options.program, options.arguments,
                                                              options.environment, deadline.agent_end_notice());
  if (!started) return MessageError{std::string(msg::CANNOT_START)};
  // A larger pipe lets a big reply flow with fewer hand-overs between the two processes; the reader's
  // own buffer stays 8 KiB. Best effort: the default size still works.
  ::fcntl(started->from_agent.native_handle(), F_SETPIPE_SZ, 1 << 20);
  return AgentConnection{std::move(started->child), std::move(started->to_agent),
                         ReplyReader(std::move(started->from_agent)), 0, options.request_timeout,
                         std::move(deadline)};
}

void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace tessway
