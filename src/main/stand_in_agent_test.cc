// The agent link against the stand-in agent: a real node process speaking the protocol.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "native/agent_pipe/testing/process_probe.h"
#include "src/main/agent_slot.h"

namespace tessway {
namespace {

using namespace std::chrono_literals;
using testing::process_gone;
namespace msg = pipe_messages;
namespace fs = std::filesystem;

const bool broken_pipe_ignored = (ignore_broken_pipe_signal(), true);

std::string new_device_key_text() {
  unsigned char key[32];
  EXPECT_EQ(RAND_bytes(key, sizeof key), 1);
  char text[45];
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text), key, sizeof key);
  return text;
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

class StandInAgent : public ::testing::Test {
 protected:
  Runtime runtime{4};
  Host host = make_host();
  fs::path directory;

  void SetUp() override {
    directory = fs::temp_directory_path() /
                ("tessway-stand-in-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(directory);
    fs::create_directories(directory);
  }
  void TearDown() override { fs::remove_all(directory); }

  // Starts the agent with an empty environment, sends "initialize" and puts the agent into the slot; the
  // requests after "initialize" get `timeout`. ("initialize" itself gets long enough for node to start
  // on a busy machine.)
  int start(std::chrono::milliseconds timeout = 10s) {
    auto started = start_agent_process(
        runtime.executor(),
        {TESSWAY_NODE, {"--no-warnings", TESSWAY_STAND_IN_AGENT, "--log", (directory / "requests.log").string()}, {},
         30s});
    EXPECT_TRUE(started.ok());
    AgentConnection connection = std::move(started).value();
    json::Object value;
    value["version"] = "0.2.0";
    value["mode"] = "personal";
    value["key"] = new_device_key_text();
    value["directory"] = directory.string();
    auto initialized = runtime.run(pipe_request(connection, "initialize", std::move(value)));
    EXPECT_TRUE(initialized.ok()) << initialized.error();
    connection.request_timeout = timeout;
    const int pid = connection.child.pid();
    runtime.run(fill(host, std::move(connection)));
    return pid;
  }
  static Task<void> fill(Host host, AgentConnection connection) {
    (*co_await host.agent->lock()).emplace(std::move(connection));
  }
  void scenario(std::string_view rules) { std::ofstream(directory / "scenario.json") << rules; }
  Result<json::Value> request(std::string method, json::Value value = nullptr) {
    return runtime.run(agent_request(host, std::move(method), std::move(value)));
  }
};

TEST_F(StandInAgent, InitializesAnswersAndShutsDown) {
  const int pid = start();

  auto status = request("status");
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(json::get(status.value(), "connected"), json::Value(false));
  EXPECT_TRUE(request("pause", true).ok());
  EXPECT_EQ(json::get(request("status").value(), "paused"), json::Value(true));

  std::vector<int> codes;
  EventLoopExit exit{[&](int code) {
                       codes.push_back(code);
                       return true;
                     },
                     nullptr};
  runtime.run(shutdown_agent_task(host, exit, Timing{}));
  EXPECT_EQ(codes, std::vector<int>{0});
  EXPECT_TRUE(process_gone(pid));

  const auto lines = read_lines(directory / "requests.log");
  ASSERT_EQ(lines.size(), 5u);
  // Members in byte order: the key sits between "directory" and "mode".
  EXPECT_EQ(lines[0].rfind(R"({"id":1,"method":"initialize","value":{"directory":")", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(R"(","key":")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"(=","mode":"personal","version":"0.2.0"}})"), std::string::npos);
  EXPECT_EQ(lines[1], R"({"id":2,"method":"status","value":null})");
  EXPECT_EQ(lines[2], R"({"id":3,"method":"pause","value":true})");
  EXPECT_EQ(lines[4], R"({"id":5,"method":"shutdown","value":null})");
}

struct Misbehaviour {
  std::string name;
  std::string rule;     // applied to the first "status" request
  std::string message;  // what that request gives; empty: it succeeds
  std::string next;     // what a large request right after it gives; empty: it succeeds
  bool killed;          // whether the agent has been killed by then
  std::chrono::milliseconds timeout = 10s;
};
// Test names carry the row name instead of a byte dump.
void PrintTo(const Misbehaviour& row, std::ostream* out) { *out << row.name; }

class StandInMisbehaves : public StandInAgent, public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(StandInMisbehaves, FailuresKillTheAgentAndAnErrorReplyDoesNot) {
  const Misbehaviour& row = GetParam();
  const int pid = start(row.timeout);
  scenario(R"({"rules":[{"method":"status","times":1,)" + row.rule + "}]}");

  auto reply = request("status");
  // Larger than a pipe holds, so that writing it has to wait for the agent to read.
  auto next = request("status", json::String(std::string(1 << 20, 'x')));

  if (row.message.empty()) {
    EXPECT_TRUE(reply.ok()) << reply.error();
  } else {
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), row.message);
  }
  if (row.next.empty()) {
    EXPECT_TRUE(next.ok()) << next.error();
  } else {
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error(), row.next);
  }
  EXPECT_EQ(process_gone(pid), row.killed);
}

const std::string stopped(msg::AGENT_STOPPED);

INSTANTIATE_TEST_SUITE_P(
    StandInAgent, StandInMisbehaves,
    ::testing::Values(
        Misbehaviour{"FloodsStandardError", R"("action":"stderrFlood","bytes":2000000)", "", "", false},
        Misbehaviour{"AnswersLate", R"("action":"answer","delayMs":200)", "", "", false},
        Misbehaviour{"LineOfExactlyTheLimit", R"("action":"oversize","bytes":4194304)", "", "", false},
        Misbehaviour{"ErrorReply", R"("action":"error","message":"Folder is gone")", "Folder is gone", "", false},
        Misbehaviour{"StaysSilent", R"("action":"silent")", std::string(msg::TIMED_OUT), stopped, true, 1s},
        Misbehaviour{"Garbage", R"("action":"garbage")", std::string(msg::INVALID_RESPONSE), stopped, true},
        Misbehaviour{"WrongId", R"("action":"wrongId")", std::string(msg::INVALID_RESPONSE), stopped, true},
        Misbehaviour{"ClosesMidLine", R"("action":"closeMidLine")", std::string(msg::PIPE_CLOSED), stopped, true},
        Misbehaviour{"Exits", R"("action":"exit","code":3)", std::string(msg::PIPE_CLOSED), stopped, true},
        Misbehaviour{"LineOneByteOverTheLimit", R"("action":"oversize","bytes":4194305)",
                     std::string(msg::RESPONSE_TOO_LARGE), stopped, true},
        Misbehaviour{"OverTheLimitWithoutLineFeed", R"("action":"oversize","bytes":4194305,"newline":false)",
                     std::string(msg::RESPONSE_TOO_LARGE), stopped, true},
        // The end of the agent's output is seen although the agent lives on.
        Misbehaviour{"ClosesStdoutAndLivesOn", R"("action":"closeStdout")", std::string(msg::PIPE_CLOSED), stopped,
                     true},
        // The next request meets a pipe nobody reads, although the agent lives on.
        Misbehaviour{"ClosesStdinAndLivesOn", R"("action":"closeStdin")", "", stopped, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(StandInAgent, AnExtraLineAnswersTheNextRequestOnlyIfItsIdMatches) {
  const int pid = start();
  scenario(R"({"rules":[{"method":"status","times":1,"action":"extraLine","text":"{\"id\":3,\"result\":\"early\"}\n"}]})");

  EXPECT_TRUE(request("status").ok());
  auto next = request("refresh");
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next.value(), json::Value("early"));
  // The real answer to request 3 is still in the pipe and has id 3, not 4.
  EXPECT_EQ(request("status").error(), msg::INVALID_RESPONSE);
  EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace tessway
