// The agent's child process: how it is started (descriptors, signals, a process group of its own and the
// group's guard) and how it ends (the whole group killed, the agent reaped).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>

#include "src/base/runtime.h"

namespace tessway {

struct StartedAgent;

// The agent's process and the process group it leads, which everything the agent starts is in unless it
// leaves. The agent's end is seen when it comes, not when its output ends: what is left of its group is
// killed and the agent reaped at once, between requests too. Dropping the handle kills the group and
// reaps the agent; kill_and_reap() does the same asynchronously. Only this handle reaps the agent, so
// until it has, the pid and the group's id still name the agent's.
class AgentChild {
 public:
  AgentChild(AgentChild&&) noexcept = default;
  AgentChild& operator=(AgentChild&& other) noexcept;
  ~AgentChild();

  // Sends SIGKILL to the agent's group and waits until the agent has been reaped; an agent already
  // reaped is left alone. If the wait is abandoned, the agent is reaped all the same once it has ended.
  Task<void> kill_and_reap();
  int pid() const;
  // True once the agent has ended and been reaped, whether it was killed or exited on its own.
  bool reaped() const;

 private:
  struct State;
  explicit AgentChild(std::shared_ptr<State> state);
  friend std::optional<StartedAgent> start_agent_child(const boost::asio::any_io_executor&,
                                                       const std::filesystem::path&, const std::vector<std::string>&,
                                                       const std::vector<std::string>&, std::function<void()>);
  std::shared_ptr<State> state_;
};

// The agent as started: its process, and this program's ends of its standard input and output.
struct StartedAgent {
  AgentChild child;
  boost::asio::writable_pipe to_agent;
  boost::asio::readable_pipe from_agent;
};

// Starts `program` as the agent, with `arguments` and `environment` ("NAME=value" entries: its whole
// environment, nothing is inherited). Its standard input and output are pipes (this program's ends
// non-blocking), its standard error the null device; no other descriptor of this process reaches it, and
// every signal is at its default disposition and unblocked. It leads a process group of its own, so that
// terminal signals meant for this program miss it and a kill takes whatever it started. Should this
// program die first, however it dies, the agent gets the forced-kill signal and a guard in its group (a
// shell waiting for this program's end) kills the rest of the group.
//
// `on_end` runs once, when the agent is found ended and has been reaped, on whichever thread found it and
// with the handle's lock held: it must not call back into the handle. Nothing comes back when the agent
// cannot be started, and nothing of it is left running then, also when the start ends in an exception (the
// runtime refusing to watch the agent, say). Any thread may call this.
std::optional<StartedAgent> start_agent_child(const boost::asio::any_io_executor& executor,
                                              const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments,
                                              const std::vector<std::string>& environment,
                                              std::function<void()> on_end);

}  // namespace tessway
