/*
 * Acts as the client end of a Unix socket for an end-to-end test driver. After connecting, it
 * sends a hello message with the executable's path and the process id. It then reads
 * newline-delimited JSON requests, each run as its own task through the page driver. Each reply
 * carries the request's id together with either a value or an error. Replies are written through
 * one shared Writer whose mutex keeps lines from concurrent tasks whole. serve_control_channel
 * only spawns this work and returns at once.
 */
#include "tests/e2e/control_channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/shell/gtk/testing/page_driver.h"

namespace tessway::e2e {
namespace {

namespace driver = shell::gtk::testing;
using asio::local::stream_protocol;

// Answers go out whole, one at a time, from whichever worker finished its request.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  // The descriptor is a dup of the socket's, so closing it when the last answer finishes leaves
  // the asio socket's own descriptor alone.
  ~Writer() { ::close(fd_); }
  void send(const json::Value& message) {
    std::string line = json::to_text(message).value_or("{}");
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    std::size_t sent = 0;
    while (sent < line.size()) {
      // MSG_NOSIGNAL makes writing to a closed peer return an error instead of raising SIGPIPE; on
      // an error the rest of the line is dropped.
      const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::mutex mutex_;
};

std::string text(const json::Value& request, std::string_view key) {
  const json::String* value = json::get(request, key).if_string();
  // A missing key or a value that is not a string gives an empty string, which no operation
  // matches.
  return value ? std::string(*value) : std::string();
}

Result<json::Value> done(Result<void> result) {
  if (!result) return MessageError{result.error()};
  // An operation that succeeds with no result answers with JSON null.
  return json::Value(nullptr);
}

Task<Result<json::Value>> perform(shell::App& app, const json::Value& request) {
  const std::string op = text(request, "op");
  const std::string window = text(request, "window");
  if (op == "evaluate") co_return co_await driver::evaluate(app, window, text(request, "script"));
  if (op == "loaded") co_return done(co_await driver::loaded(app, window));
  if (op == "navigate") co_return done(co_await driver::navigate(app, window, text(request, "url")));
  if (op == "shown") {
    co_return done(co_await driver::window_shown(app, window, json::is_true(json::get(request, "shown"))));
  }
  if (op == "clipboard") co_return done(co_await driver::set_clipboard(app, text(request, "text")));
  if (op == "chooser_folder") {
    co_return done(co_await driver::chooser_shows_folder(app, text(request, "title"), text(request, "folder")));
  }
  if (op == "entry_holds") {
    co_return done(co_await driver::focused_entry_holds(app, text(request, "title"), text(request, "text")));
  }
  if (op == "capture") {
    Result<driver::CapturedWindow> captured = co_await driver::capture_window(app, window, text(request, "file"), 16);
    if (!captured) co_return MessageError{captured.error()};
    co_return json::Value(json::Object{{"colours", captured.value().colours},
                                       {"height", captured.value().height},
                                       {"width", captured.value().width}});
  }
  if (op == "snapshot") co_return done(co_await driver::snapshot_page(app, window, text(request, "file")));
  // A request with no op reaches here too, with an empty name between the backticks.
  co_return MessageError{"unknown operation `" + op + "`"};
}

Task<void> answer(shell::App& app, std::shared_ptr<Writer> writer, json::Value request) {
  Result<json::Value> result = co_await perform(app, request);
  json::Object reply{{"id", json::get(request, "id")}};
  if (result) {
    reply["value"] = std::move(result).value();
  } else {
    reply["error"] = result.error();
  }
  writer->send(reply);
}

Task<void> serve(shell::App& app, std::string path) {
  stream_protocol::socket socket(co_await asio::this_coro::executor);
  auto [connect_error] = co_await socket.async_connect(path, asio::as_tuple(asio::use_awaitable));
  if (connect_error) {
    std::fprintf(stderr, "the control channel cannot reach %s: %s\n", path.c_str(), connect_error.message().c_str());
    co_return;
  }
  // Held by shared_ptr, so the writer outlives this loop while answer tasks are still running.
  auto writer = std::make_shared<Writer>(::dup(socket.native_handle()));
  std::error_code ignored;
  const std::string executable = std::filesystem::read_symlink("/proc/self/exe", ignored).string();
  writer->send(json::Object{{"hello", json::Object{{"executable", executable}, {"pid", ::getpid()}}}});

  std::string buffer;
  for (;;) {
    auto [error, size] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n', asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    // async_read_until may read past the newline; size covers only the first line, newline
    // included, and erasing just that much keeps the rest for the next request.
    std::optional<json::Value> request = json::parse(std::string_view(buffer).substr(0, size));
    buffer.erase(0, size);
    // A line that is not JSON gets no reply at all, so the client waits on it in vain.
    if (!request) continue;
    // Requests run concurrently, so answers can come back out of order; the echoed id is what
    // pairs them up.
    app.runtime().spawn([&app, writer, request = std::move(*request)]() { return answer(app, writer, request); });
  }
}

}  // namespace

void serve_control_channel(shell::App& app, std::string path) {
  app.runtime().spawn([&app, path = std::move(path)]() { return serve(app, path); });
}

}  // namespace tessway::e2e
