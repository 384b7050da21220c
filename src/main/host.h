// The program's shared state: five separately reference-counted parts, cloned into every task.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "native/agent_pipe/agent_connection.h"
#include "src/base/async_mutex.h"

namespace tessway {

inline constexpr std::string_view INITIAL_UPDATE_STATUS =
    "Automatic updates will be available with a signed release.";

// A flag that more than one thread reads; claimed by swapping in true.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// Copying a Host clones the five handles; the objects behind them are shared, never replaced.
struct Host {
  // The agent connection: empty until start-up succeeds and again after shutdown.
  std::shared_ptr<Mutex<std::optional<AgentConnection>>> agent;
  // The message of a failed start-up; set at most once.
  std::shared_ptr<Mutex<std::optional<std::string>>> startup_error;
  // The update-status text shown with every status snapshot.
  std::shared_ptr<Mutex<std::string>> update_status;
  // Set while an update check runs: only "status" is served then.
  SharedFlag updating;
  // Set once by the quit sequence.
  SharedFlag quitting;
};

Host make_host();

// True when this caller set the flag, false when it was already set.
bool claim(std::atomic<bool>& flag);
void clear(std::atomic<bool>& flag);
bool read(const std::atomic<bool>& flag);

}  // namespace tessway
