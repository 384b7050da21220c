#include "native/agent_pipe/agent_connection.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <boost/json/memory_resource.hpp>
#include <gtest/gtest.h>

#include "native/agent_pipe/testing/process_probe.h"

namespace tessway {
namespace {

using namespace std::chrono_literals;
namespace msg = pipe_messages;

const bool broken_pipe_ignored = (ignore_broken_pipe_signal(), true);

// The JSON text of a request line for `method` and a string value of `length` characters.
std::size_t request_text_length(std::string_view method, std::size_t length, std::uint64_t id) {
  return std::string(R"({"id":)").size() + std::to_string(id).size() + std::string(R"(,"method":")").size() +
         method.size() + std::string(R"(","value":")").size() + length + std::string(R"("})").size();
}

using testing::process_gone;

class PipeRequest : public ::testing::Test {
 protected:
  Runtime runtime{2};

  AgentConnection spawn(std::vector<std::string> arguments, std::chrono::milliseconds timeout = 10s) {
    auto started = start_agent_process(runtime.executor(), {TESSWAY_SCRIPTED_CHILD, std::move(arguments), {}, timeout});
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
  static bool killed(const AgentConnection& connection) {
    return connection.child.reaped() && process_gone(connection.child.pid());
  }
};

TEST_F(PipeRequest, WritesOneSortedCompactLineWithCountingIds) {
  auto agent = script({"@echo", "@echo", "@echo"});
  json::Value value = json::parse(R"({"zeta":1,"alpha":{"b":[true,null],"a":"line\nbreak"}})").value();

  auto first = request(agent, "status");
  auto second = request(agent, "pair", value);
  auto third = request(agent, "status");

  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value(), json::Value(R"({"id":1,"method":"status","value":null})"));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(),
            json::Value(R"({"id":2,"method":"pair","value":{"alpha":{"a":"line\nbreak","b":[true,null]},"zeta":1}})"));
  EXPECT_EQ(third.value(), json::Value(R"({"id":3,"method":"status","value":null})"));
}

TEST_F(PipeRequest, RefusedRequestsUseUpTheirIdAndLeaveTheAgentRunning) {
  auto agent = script({"@echo"});
  const std::string not_utf8 = "\xff\xfe";

  auto invalid = request(agent, "pair", json::Value(json::String(not_utf8)));
  const std::size_t too_long = TRANSFER_LIMIT - request_text_length("pair", 0, 2);
  auto oversized = request(agent, "pair", json::Value(json::String(std::string(too_long, 'a'))));
  auto sent = request(agent, "status");

  EXPECT_EQ(invalid.error(), msg::INVALID_REQUEST);
  EXPECT_EQ(oversized.error(), msg::REQUEST_TOO_LARGE);
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(sent.value(), json::Value(R"({"id":3,"method":"status","value":null})"));
  EXPECT_FALSE(agent.child.reaped());
}

TEST_F(PipeRequest, RequestTextMayBeOneByteShortOfTheLimit) {
  auto agent = script({"{\"id\":{{id}},\"result\":\"received\"}\n"});
  const std::size_t length = TRANSFER_LIMIT - 1 - request_text_length("pair", 0, 1);
  ASSERT_EQ(request_text_length("pair", length, 1), TRANSFER_LIMIT - 1);

  auto reply = request(agent, "pair", json::Value(json::String(std::string(length, 'a'))));

  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply.value(), json::Value("received"));
}

struct ReplyCase {
  std::string name;
  std::string step;  // what the child writes in answer to request 1
  std::optional<std::string> result;  // the JSON text of the expected result ("" for any), or
  std::string message;                // the expected message
  bool killed;
};
// Test names carry the row name instead of a byte dump.
void PrintTo(const ReplyCase& row, std::ostream* out) { *out << row.name; }


class Replies : public PipeRequest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(Replies, AreValidatedAndFailuresKillTheAgent) {
  const ReplyCase& row = GetParam();
  auto agent = script({row.step});

  auto reply = request(agent, "status");

  if (row.result) {
    ASSERT_TRUE(reply.ok()) << reply.error();
    if (!row.result->empty()) EXPECT_EQ(reply.value(), json::parse(*row.result).value());
  } else {
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), row.message);
  }
  EXPECT_EQ(killed(agent), row.killed);
}

const std::string limit = std::to_string(TRANSFER_LIMIT);
const std::string over_limit = std::to_string(TRANSFER_LIMIT + 1);

INSTANTIATE_TEST_SUITE_P(
    PipeRequest, Replies,
    ::testing::Values(
        ReplyCase{"NullResult", "{\"id\":1,\"result\":null}\n", "null", "", false},
        ReplyCase{"EmptyError", "{\"id\":1,\"error\":\"\"}\n", std::nullopt, "", false},
        ReplyCase{"ErrorText", "{\"id\":1,\"error\":\"Pairing code expired\"}\n", std::nullopt,
                  "Pairing code expired", false},
        ReplyCase{"ExtraMemberIgnored", "{\"id\":1,\"result\":[1],\"note\":\"x\"}\n", "[1]", "", false},
        ReplyCase{"SurroundingWhitespace", " \t{\"result\":2,\"id\":1}\r\n", "2", "", false},
        ReplyCase{"ResultAndError", "{\"id\":1,\"result\":1,\"error\":\"x\"}\n", std::nullopt, "Invalid agent response", true},
        ReplyCase{"NeitherResultNorError", "{\"id\":1}\n", std::nullopt, "Invalid agent response", true},
        ReplyCase{"IdAsString", "{\"id\":\"1\",\"result\":1}\n", std::nullopt, "Invalid agent response", true},
        ReplyCase{"IdWithFraction", "{\"id\":1.0,\"result\":1}\n", std::nullopt, "Invalid agent response", true},
        ReplyCase{"IdWithExponent", "{\"id\":1e0,\"result\":1}\n", std::nullopt, "Invalid agent response", true},
        ReplyCase{"NegativeId", "{\"id\":-1,\"result\":1}\n", std::nullopt, "Invalid agent response", true},
        ReplyCase{"WrongId", "{\"id\":2,\"result\":1}\n", std::nullopt, "Invalid agent response", true},
        ReplyCase{"MissingId", "{\"result\":1}\n", std::nullopt, "Invalid agent response", true},
        ReplyCase{"ErrorIsNumber", "{\"id\":1,\"error\":5}\n", std::nullopt, "Invalid agent response", true},
        ReplyCase{"ErrorIsNull", "{\"id\":1,\"error\":null}\n", std::nullopt, "Invalid agent response", true},
        ReplyCase{"Array", "[1]\n", std::nullopt, "Invalid agent response", true},
        ReplyCase{"Null", "null\n", std::nullopt, "Invalid agent response", true},
        ReplyCase{"TextAfterDocument", "{\"id\":1,\"result\":1} x\n", std::nullopt, "Invalid agent response", true},
        ReplyCase{"Garbage", "this is not json\n", std::nullopt, "Invalid agent response", true},
        ReplyCase{"InvalidUtf8", "{\"id\":1,\"result\":\"\xff\"}\n", std::nullopt, "Invalid agent response", true},
        ReplyCase{"LineOfExactlyTheLimit", "@reply:" + limit, std::string(), "", false},
        ReplyCase{"LineOneByteOverTheLimit", "@reply:" + over_limit, std::nullopt,
                  "Tessway response exceeds the transfer limit", true},
        ReplyCase{"OverTheLimitWithoutLineFeed", "@unterminated:" + over_limit, std::nullopt,
                  "Tessway response exceeds the transfer limit", true},
        ReplyCase{"OutputEndsMidLine", "@close:{\"id\":1,\"res", std::nullopt, "Tessway pipe closed", true},
        ReplyCase{"ExitWithoutReply", "@exit:0", std::nullopt, "Tessway pipe closed", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(PipeRequest, ReplyOfExactlyTheLimitCarriesItsWholeResult) {
  auto agent = script({"@reply:" + limit});
  auto reply = request(agent, "status");
  ASSERT_TRUE(reply.ok()) << reply.error();
  // {"id":1,"result":"…"} plus a line feed fills the limit exactly.
  EXPECT_EQ(reply.value().as_string().size(), TRANSFER_LIMIT - std::string(R"({"id":1,"result":""})").size() - 1);
}

TEST_F(PipeRequest, BytesAfterTheReplyAnswerTheNextRequest) {
  auto agent = script({"{\"id\":1,\"result\":\"first\"}\n{\"id\":2,\"result\":\"second\"}\n", "@silent"});
  EXPECT_EQ(request(agent, "status").value(), json::Value("first"));
  auto next = request(agent, "status");
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next.value(), json::Value("second"));
  EXPECT_FALSE(agent.child.reaped());
}

TEST_F(PipeRequest, ALeftoverLineWithAnotherIdFailsTheNextRequest) {
  auto agent = script({"{\"id\":1,\"result\":1}\n{\"id\":7,\"result\":2}\n", "{\"id\":2,\"result\":3}\n"});
  EXPECT_TRUE(request(agent, "status").ok());
  EXPECT_EQ(request(agent, "status").error(), msg::INVALID_RESPONSE);
  EXPECT_TRUE(killed(agent));
}

TEST_F(PipeRequest, SilentAgentTimesOutAndIsKilled) {
  auto agent = script({"@silent"}, 200ms);
  EXPECT_EQ(request(agent, "status").error(), msg::TIMED_OUT);
  EXPECT_TRUE(killed(agent));
}

TEST_F(PipeRequest, AKilledAgentFailsLaterRequestsAndTheProgramGoesOn) {
  auto agent = script({"garbage\n", "{\"id\":2,\"result\":1}\n"});
  EXPECT_EQ(request(agent, "status").error(), msg::INVALID_RESPONSE);
  ASSERT_TRUE(killed(agent));

  EXPECT_EQ(request(agent, "status").error(), msg::AGENT_STOPPED);
  EXPECT_EQ(request(agent, "status").error(), msg::AGENT_STOPPED);
  EXPECT_EQ(agent.request_counter, 3u);
}

TEST_F(PipeRequest, AnAgentThatExitedOnItsOwnIsReapedAndReportedStopped) {
  auto agent = script({"@exit:3"});
  EXPECT_EQ(request(agent, "status").error(), msg::PIPE_CLOSED);
  EXPECT_TRUE(killed(agent));
}

TEST_F(PipeRequest, ChildGetsOnlyTheGivenEnvironmentAndTheDefaultBrokenPipeSignal) {
  auto started = start_agent_process(runtime.executor(),
                                     {TESSWAY_SCRIPTED_CHILD, {"script", "@environment", "@signals"}, {"HOME=/home/x", "TMPDIR=/t"}});
  ASSERT_TRUE(started.ok());
  auto& agent = started.value();

  EXPECT_EQ(request(agent, "status").value(), json::Value("HOME=/home/x;TMPDIR=/t;"));
  const std::string signals(request(agent, "status").value().as_string());
  // Bit 13 is SIGPIPE: neither ignored nor blocked in the child, although this process ignores it.
  auto mask_of = [&](std::string_view name) {
    auto at = signals.find(name);
    return std::stoull(signals.substr(at + name.size()), nullptr, 16);
  };
  EXPECT_EQ(mask_of("SigIgn:") & (1ull << (SIGPIPE - 1)), 0u) << signals;
  EXPECT_EQ(mask_of("SigBlk:") & (1ull << (SIGPIPE - 1)), 0u) << signals;
}

TEST_F(PipeRequest, MissingProgramCannotStart) {
  auto started = start_agent_process(runtime.executor(), {"/nonexistent/tessway-node", {}, {}});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), msg::CANNOT_START);
}

// Records whether a block freed through it still held a given text.
class WatchingResource : public boost::json::memory_resource {
 public:
  explicit WatchingResource(std::string secret) : secret_(std::move(secret)) {}
  bool freed_with_secret() const { return freed_with_secret_; }

 private:
  void* do_allocate(std::size_t size, std::size_t align) override {
    return ::operator new(size, std::align_val_t(align));
  }
  void do_deallocate(void* block, std::size_t size, std::size_t align) override {
    if (std::string_view(static_cast<const char*>(block), size).find(secret_) != std::string_view::npos)
      freed_with_secret_ = true;
    ::operator delete(block, std::align_val_t(align));
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  std::string secret_;
  bool freed_with_secret_ = false;
};

struct KeyWipeCase {
  std::string name;
  std::string method;
  std::size_t padding;  // makes the request too large when big enough
  bool wiped;
};
void PrintTo(const KeyWipeCase& row, std::ostream* out) { *out << row.name; }


class KeyWipe : public PipeRequest, public ::testing::WithParamInterface<KeyWipeCase> {};

TEST_P(KeyWipe, InitializeKeyIsZeroedBeforeTheValueIsReleased) {
  const KeyWipeCase& row = GetParam();
  const std::string key = "c2VjcmV0LWRldmljZS1rZXktb2YtMzItYnl0ZXMhIQ==";
  WatchingResource resource(key);
  {
    json::Object value{boost::json::storage_ptr(&resource)};
    value["directory"] = "/home/x/store";
    value["key"] = key;
    value["pad"] = std::string(row.padding, 'p');
    auto agent = script({"{\"id\":{{id}},\"result\":null}\n"});

    auto reply = request(agent, row.method, json::Value(std::move(value)));
    EXPECT_EQ(reply.ok(), row.padding == 0) << (reply.ok() ? "" : reply.error());
  }
  EXPECT_EQ(resource.freed_with_secret(), !row.wiped);
}

INSTANTIATE_TEST_SUITE_P(PipeRequest, KeyWipe,
                         ::testing::Values(KeyWipeCase{"Initialize", "initialize", 0, true},
                                           KeyWipeCase{"InitializeTooLarge", "initialize", TRANSFER_LIMIT, true},
                                           KeyWipeCase{"OtherMethodKeepsItsKey", "pair", 0, false}),
                         [](const auto& info) { return info.param.name; });

TEST(AgentChild, DoesNotOutliveAProgramKilledOutright) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(TESSWAY_ORPHANING_HOST, TESSWAY_ORPHANING_HOST, TESSWAY_SCRIPTED_CHILD, nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  char text[32] = {};
  ASSERT_GT(::read(out[0], text, sizeof text - 1), 0);
  ::close(out[0]);
  const int agent = std::atoi(text);
  ASSERT_GT(agent, 0);
  ASSERT_FALSE(process_gone(agent));

  ::kill(host, SIGKILL);
  ::waitpid(host, nullptr, 0);

  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = process_gone(agent);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace tessway
