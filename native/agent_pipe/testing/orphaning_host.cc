// Starts an agent that stays silent, prints the agent's pid, then waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "native/agent_pipe/agent_connection.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  tessway::Runtime runtime(1);
  auto connection = tessway::start_agent_process(runtime.executor(), {argv[1], {"script", "@silent"}, {}});
  if (!connection) return 1;
  std::printf("%d\n", connection.value().child.pid());
  std::fflush(stdout);
  for (int i = 0; i < 600; ++i) ::sleep(1);
  return 0;
}
