// Every long duration the program waits for, in one place, so tests can shorten them.
#pragma once

#include <chrono>

#include "native/agent_pipe/agent_connection.h"

namespace tessway {

// How long the quit sequence's "shutdown" request may take, the wait for the agent slot included.
inline constexpr std::chrono::milliseconds SHUTDOWN_TIMEOUT = std::chrono::seconds(20);
// Beyond the shutdown timeout, what the quit sequence is given to kill and reap the agent when the desktop
// session ends under the program.
inline constexpr std::chrono::milliseconds AGENT_KILL_ALLOWANCE = std::chrono::seconds(5);
// After a successful start, the wait before the first scheduled update check.
inline constexpr std::chrono::milliseconds FIRST_UPDATE_DELAY = std::chrono::seconds(30);
// The wait after each scheduled check has ended before the next one begins.
inline constexpr std::chrono::milliseconds UPDATE_INTERVAL = std::chrono::hours(6);

struct Timing {
  // One agent exchange, writing and reading together.
  std::chrono::milliseconds request_timeout = REQUEST_TIMEOUT;
  std::chrono::milliseconds shutdown_timeout = SHUTDOWN_TIMEOUT;
  std::chrono::milliseconds first_update_delay = FIRST_UPDATE_DELAY;
  std::chrono::milliseconds update_interval = UPDATE_INTERVAL;
};

}  // namespace tessway
