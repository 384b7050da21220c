// Test help: a fixture that starts the scripted child as the agent and ends whatever it left behind.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "native/agent_pipe/agent_connection.h"
#include "native/agent_pipe/testing/process_probe.h"

namespace tessway::testing {

class ScriptedAgentTest : public ::testing::Test {
 protected:
  explicit ScriptedAgentTest(unsigned workers = 2) : runtime(workers) {}

  Runtime runtime;
  // Where the scripted child notes the pids of the processes it started.
  const std::filesystem::path started_pids_file =
      std::filesystem::temp_directory_path() / ("tessway-started-" + std::to_string(::getpid()) + "-" + test_name());

  void SetUp() override {
    adopt_orphans();
    std::filesystem::remove(started_pids_file);
  }
  void TearDown() override {
    // What outlived its agent, or would have without a mend, is ours to end.
    for (int pid : noted_pids(started_pids_file)) end_and_reap(pid);
    std::filesystem::remove(started_pids_file);
  }

  AgentConnection spawn(std::vector<std::string> arguments, std::chrono::milliseconds timeout = 10s,
                        std::vector<std::string> environment = {}) {
    environment.push_back("SCRIPTED_CHILD_STARTED=" + started_pids_file.string());
    auto started = start_agent_process(runtime.executor(),
                                       {TESSWAY_SCRIPTED_CHILD, std::move(arguments), std::move(environment), timeout});
    EXPECT_TRUE(started.ok());
    return std::move(started).value();
  }
  AgentConnection script(std::vector<std::string> steps, std::chrono::milliseconds timeout = 10s) {
    steps.insert(steps.begin(), "script");
    return spawn(std::move(steps), timeout);
  }
  Result<json::Value> request(AgentConnection& connection, std::string method, json::Value value = nullptr) {
    return runtime.run(pipe_request(connection, std::move(method), std::move(value)));
  }
  // The running test's name, fit to be part of a file name (a parameterised test's holds a "/").
  static std::string test_name() {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    return name;
  }
  // The one process the scripted child noted as started.
  int started_pid() const {
    const std::vector<int> pids = noted_pids(started_pids_file);
    EXPECT_EQ(pids.size(), 1u);
    return pids.empty() ? -1 : pids.front();
  }
};

}  // namespace tessway::testing
