/*
 * Serializes agent requests on the slot's lock and runs the quit sequence. Shutdown sends
 * "shutdown" under a deadline and ignores its outcome. It then empties the slot, kills and reaps
 * the agent, and asks the event loop to exit.
 */
#include "src/main/agent_slot.h"

#include "native/agent_pipe/agent_methods.h"
#include "src/base/deadline.h"

namespace tessway {

Task<Result<json::Value>> agent_request(Host host, std::string method, json::Value value) {
  auto slot = co_await host.agent->lock();
  if (!slot->has_value()) co_return MessageError{std::string(AGENT_STARTING_MESSAGE)};
  co_return co_await pipe_request(**slot, std::move(method), std::move(value));
}

Task<void> shutdown_agent_task(Host host, EventLoopExit exit, Timing timing) {
  const auto deadline = std::chrono::steady_clock::now() + timing.shutdown_timeout;
  // Whatever comes of it, even the deadline passing first, the agent is ended below.
  try {
    co_await with_deadline(agent_request(host, std::string(agent_methods::SHUTDOWN), nullptr), deadline);
  } catch (const std::exception&) {
  }

  {
    auto slot = co_await host.agent->lock();
    // The connection is moved out and the slot reset, so later requests see an empty slot and get
    // the starting message.
    std::optional<AgentConnection> connection = std::move(*slot);
    slot->reset();
    if (connection) co_await connection->child.kill_and_reap();
  }

  // end_process runs only when the loop refuses the exit and a callback was supplied.
  if (!exit.request_exit(0) && exit.end_process) exit.end_process(0);
}

}  // namespace tessway
