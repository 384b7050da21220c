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

tessway::Task<void> read_all(tessway::ReplyReader& reader, tessway::ExchangeDeadline& deadline) {
  for (std::uint64_t id = 1; id < 1'000'000; ++id) {
    auto line = co_await reader.read_reply_line(deadline);
    if (!line) co_return;
    std::string text = std::move(line).value();
    if (text.empty() || text.back() != '\n' || text.size() > tessway::TRANSFER_LIMIT) std::abort();
    tessway::validate_reply(text, id);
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
