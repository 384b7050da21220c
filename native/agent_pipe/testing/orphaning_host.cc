// Starts an agent from a thread that ends right away, shows the agent still answers, prints its pid, then
// waits to be killed. The agent, and the process it starts in its group, must live as long as this
// program, and not a moment longer.
//
//   orphaning_host SCRIPTED_CHILD STARTED_PIDS_FILE
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "native/agent_pipe/agent_connection.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  tessway::ignore_broken_pipe_signal();
  tessway::Runtime runtime(1);
  std::optional<tessway::Result<tessway::AgentConnection>> started;
  std::thread([&] {
    started.emplace(tessway::start_agent_process(
        runtime.executor(),
        {argv[1], {"script", "@grandchild:@echo", "@silent"}, {"SCRIPTED_CHILD_STARTED=" + std::string(argv[2])}}));
  }).join();
  if (!started || !*started) return 1;
  auto& connection = started->value();
  // The thread that asked for the agent has ended by now.
  if (!runtime.run(tessway::pipe_request(connection, "status", nullptr))) return 1;
  std::printf("%d\n", connection.child.pid());
  std::fflush(stdout);
  for (int i = 0; i < 600; ++i) ::sleep(1);
  return 0;
}
