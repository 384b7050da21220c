// Feeds arbitrary agent output through the reply reader and the validator, the way an exchange does:
// one line per request id, leftover bytes carried to the next request, until the output ends.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "native/agent_pipe/agent_connection.h"

namespace {

// Two checks of one reply must agree: the one on the pieces as they were read, and the one on the line.
bool same_outcome(const std::optional<tessway::Result<tessway::json::Value>>& a,
                  const std::optional<tessway::Result<tessway::json::Value>>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->ok() != b->ok()) return false;
  return a->ok() ? a->value() == b->value() : a->error() == b->error();
}

tessway::Task<void> read_all(tessway::ReplyReader& reader, tessway::ExchangeDeadline& deadline) {
  for (std::uint64_t id = 1; id < 1'000'000; ++id) {
    tessway::json::PieceParser parser;
    auto line = co_await reader.read_reply_line(deadline, &parser);
    if (!line) co_return;
    std::string text = std::move(line).value();
    if (text.empty() || text.back() != '\n' || text.size() > tessway::TRANSFER_LIMIT) std::abort();
    auto from_pieces = tessway::check_reply(parser.finish(), id);
    auto from_line = tessway::validate_reply(text, id);
    if (!same_outcome(from_pieces, from_line)) std::abort();
    // The line must have been wiped whatever the outcome.
    if (!text.empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  // The pipe holds 64 KiB, more than the largest input, so one write and a close make the whole output.
  if (size > 0 && ::write(fds[1], data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fds[1]);

  boost::asio::io_context context;
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);  // as the agent's pipe is
  tessway::ReplyReader reader(boost::asio::readable_pipe(context, fds[0]));
  // Never begun: no deadline applies.
  tessway::ExchangeDeadline deadline(context.get_executor());
  boost::asio::co_spawn(context, read_all(reader, deadline), boost::asio::detached);
  context.run();
  return 0;
}
