// Every long duration the program waits for, in one place, so tests can shorten them.
#pragma once

#include <chrono>

#include "native/agent_pipe/agent_connection.h"

namespace tessway {

// How long the quit sequence's "shutdown" request may take, the wait for the agent slot included.
inline constexpr std::chrono::milliseconds SHUTDOWN_TIMEOUT = std::chrono::seconds(20);

struct Timing {
  // One agent exchange, writing and reading together.
  std::chrono::milliseconds request_timeout = REQUEST_TIMEOUT;
  // The quit sequence's "shutdown" request, the wait for the agent slot included.
  std::chrono::milliseconds shutdown_timeout = SHUTDOWN_TIMEOUT;
};

}  // namespace tessway
