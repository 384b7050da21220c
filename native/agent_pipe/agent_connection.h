// The one-request-one-reply JSON-lines exchange with the agent child process.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/writable_pipe.hpp>

#include "native/agent_pipe/agent_child.h"
#include "src/base/json.h"
#include "src/base/result.h"
#include "src/base/runtime.h"

namespace tessway {

using namespace std::chrono_literals;

// A request line (line feed included) and a reply line may each be at most this long.
inline constexpr std::size_t TRANSFER_LIMIT = 4'194'304;
// One exchange, writing and reading together, must end within this.
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT = 75s;
inline constexpr std::size_t READ_BUFFER_SIZE = 8192;
inline constexpr std::size_t REQUEST_BUFFER_CAPACITY = 128;

namespace pipe_messages {
inline constexpr std::string_view INVALID_REQUEST = "Invalid request";
inline constexpr std::string_view REQUEST_TOO_LARGE = "Tessway request exceeds the transfer limit";
inline constexpr std::string_view AGENT_STOPPED = "Tessway agent stopped";
inline constexpr std::string_view PIPE_CLOSED = "Tessway pipe closed";
inline constexpr std::string_view RESPONSE_TOO_LARGE = "Tessway response exceeds the transfer limit";
inline constexpr std::string_view INVALID_RESPONSE = "Invalid agent response";
inline constexpr std::string_view TIMED_OUT = "Tessway agent timed out. Restart Tessway to reconnect.";
inline constexpr std::string_view CANNOT_START = "Cannot start the bundled Tessway agent";
}  // namespace pipe_messages

// The deadline of the exchange under way on a connection: one timer for the connection's whole life.
// When the deadline passes, the pipe operations pending then are cancelled, and every later one that
// starts through start() is refused at once, so the exchange stops where it stands. The agent's end does
// the same, for the exchange under way and every later one: nothing is waited for from an ended agent.
// The timer is armed only when an exchange needs it and stays armed across exchanges, so an exchange
// costs no timer work.
class ExchangeDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ExchangeDeadline(const boost::asio::any_io_executor& executor);
  ExchangeDeadline(ExchangeDeadline&&) noexcept = default;
  ExchangeDeadline& operator=(ExchangeDeadline&& other) noexcept;
  ~ExchangeDeadline();

  // An exchange on these pipes begins and must be over by `deadline`. Either pipe may be null.
  void begin(Clock::time_point deadline, boost::asio::writable_pipe* to_agent, boost::asio::readable_pipe* from_agent);
  // The exchange is over; true when its deadline passed first.
  bool end();

  // What tells this deadline that the agent has ended; any thread may call it, also after the deadline
  // is gone.
  std::function<void()> agent_end_notice() const;
  // True once the agent has ended.
  bool agent_ended() const;

  // Starts one pipe operation: initiate(handler), unless the deadline has passed or the agent has
  // ended, in which case the handler is posted with operation_aborted. Neither can happen halfway
  // through the start.
  template <class Handler, class Initiate>
  void start(Handler handler, Initiate&& initiate);

 private:
  struct State;
  std::unique_lock<std::mutex> hold() const;
  // Whether waits are refused now.
  bool stopped(const std::unique_lock<std::mutex>& held) const;
  std::shared_ptr<State> state_;
};

// Reads the agent's output through a fixed buffer; bytes read but not yet consumed stay here and are the
// first seen by the next exchange.
class ReplyReader {
 public:
  explicit ReplyReader(boost::asio::readable_pipe pipe);
  ReplyReader(ReplyReader&&) noexcept = default;
  ReplyReader& operator=(ReplyReader&&) noexcept = default;

  // One line, line feed included, or PIPE_CLOSED / RESPONSE_TOO_LARGE. Its waits start through
  // `deadline`. Each piece of the line also goes to `parser`, if given, as soon as it has been read, so
  // that a large reply is parsed while the rest of it is still on its way.
  Task<Result<std::string>> read_reply_line(ExchangeDeadline& deadline, json::PieceParser* parser = nullptr);

  boost::asio::readable_pipe& pipe() { return pipe_; }

 private:
  // One read straight from the pipe, never waiting: -1 with errno EAGAIN when it holds nothing now.
  ssize_t read_now();

  boost::asio::readable_pipe pipe_;
  std::unique_ptr<std::array<char, READ_BUFFER_SIZE>> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// One running (or killed) agent. Never copied; moved into the host's agent slot after start-up.
struct AgentConnection {
  AgentChild child;
  boost::asio::writable_pipe stdin_pipe;
  ReplyReader stdout_reader;
  // The id of the last request begun on this connection.
  std::uint64_t request_counter = 0;
  // How long one exchange may take: the request_timeout it was started with.
  std::chrono::milliseconds request_timeout;
  ExchangeDeadline deadline;
};

struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // "NAME=value" entries: the child's whole environment, nothing is inherited.
  std::vector<std::string> environment;
  std::chrono::milliseconds request_timeout = REQUEST_TIMEOUT;
};

// Starts the agent as start_agent_child() does and makes the connection to it; any thread may call it.
Result<AgentConnection> start_agent_process(boost::asio::any_io_executor executor, const SpawnOptions& options);

// The program writes to the agent's pipe and must see a dead agent as a failed write, not as a signal.
void ignore_broken_pipe_signal();

// Checks a complete reply line to the request `id`. The line is wiped whether or not it parses. A valid
// reply gives its "result" or its "error" text; nullopt means the reply is invalid.
std::optional<Result<json::Value>> validate_reply(std::string& line, std::uint64_t id);
// The same checks on a reply already parsed (nullopt: the line did not parse).
std::optional<Result<json::Value>> check_reply(std::optional<json::Value> document, std::uint64_t id);
// Where a reply document is built: one arena, released in one piece with the last of the document.
boost::json::storage_ptr reply_storage(std::size_t expected_size);

// One exchange: sends {"id","method","value"} and returns the reply's "result" or a message error.
// A transport or format failure kills the agent before returning; the caller guarantees exclusive use.
Task<Result<json::Value>> pipe_request(AgentConnection& connection, std::string method, json::Value value);

template <class Handler, class Initiate>
void ExchangeDeadline::start(Handler handler, Initiate&& initiate) {
  std::unique_lock held = hold();
  if (!stopped(held)) {
    std::forward<Initiate>(initiate)(std::move(handler));
    return;
  }
  held.unlock();
  auto executor = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
  boost::asio::post(executor, [handler = std::move(handler)]() mutable {
    std::move(handler)(boost::asio::error::operation_aborted, std::size_t{0});
  });
}

}  // namespace tessway
