// Every long duration the program waits for, in one place, so tests can shorten them.
#pragma once

#include <chrono>

#include "native/agent_pipe/agent_connection.h"

namespace tessway {

struct Timing {
  // One agent exchange, writing and reading together.
  std::chrono::milliseconds request_timeout = REQUEST_TIMEOUT;
  // The quit sequence's "shutdown" request, the wait for the agent slot included.
  std::chrono::milliseconds shutdown_timeout = std::chrono::seconds(20);
  // After a successful start, the wait before the first scheduled update check.
  std::chrono::milliseconds first_update_delay = std::chrono::seconds(30);
  // The wait after each scheduled check has ended before the next one begins.
  std::chrono::milliseconds update_interval = std::chrono::hours(6);
};

}  // namespace tessway
