// Requests to the agent through the shared slot, one at a time, and the quit sequence's shutdown task.
#pragma once

#include <functional>
#include <string>

#include "src/main/host.h"
#include "src/main/timing.h"
#include "src/base/json.h"
#include "src/base/result.h"
#include "src/base/runtime.h"

namespace tessway {

inline constexpr std::string_view AGENT_STARTING_MESSAGE =
    "Tessway is starting. If it does not connect, restart the app.";

// Holds the slot's lock for the whole exchange, the kill of a failed agent included; callers are served
// in the order they asked. Fails with AGENT_STARTING_MESSAGE while the slot is empty (no id is used).
Task<Result<json::Value>> agent_request(Host host, std::string method, json::Value value);

// How the shutdown task ends the program; supplied by the window shell.
struct EventLoopExit {
  // Asks the event loop to exit with `code`; false when the loop no longer accepts the request.
  std::function<bool(int code)> request_exit;
  // Ends the process once the loop no longer accepts the request (the shell's end of the process, with the
  // code the loop ended with, or `code`).
  std::function<void(int code)> end_process;
};

// Sends "shutdown" (the deadline covers the wait for the lock too), then takes the agent out of the
// slot, kills and reaps it, and asks the event loop to exit with code 0; if the loop is gone, leaves the
// end of the process to the shell's.
Task<void> shutdown_agent_task(Host host, EventLoopExit exit, Timing timing);

}  // namespace tessway
