#include "native/agent_pipe/agent_connection.h"

// This file replaces the global operator new and delete with malloc and free (see the end); GCC would
// warn at every inlined new/delete pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <malloc.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "native/agent_pipe/testing/process_probe.h"
#include "native/agent_pipe/testing/scripted_agent.h"
#include "src/base/deadline.h"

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

using testing::ends_within;
using testing::process_gone;

class PipeRequest : public testing::ScriptedAgentTest {
 protected:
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
  // What a large request right after it gives when the agent was not killed ("" for success). After a
  // kill it always fails at once with "Tessway agent stopped".
  std::string next_if_alive = "";
};
// Test names carry the row name instead of a byte dump.
void PrintTo(const ReplyCase& row, std::ostream* out) { *out << row.name; }


class Replies : public PipeRequest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(Replies, AreValidatedAndFailuresKillTheAgent) {
  const ReplyCase& row = GetParam();
  auto agent = script({row.step, "{\"id\":{{id}},\"result\":null}\n"});

  auto reply = request(agent, "status");
  const bool killed_by_reply = killed(agent);
  // Larger than a pipe holds, so that writing it has to wait for the agent to read.
  auto next = request(agent, "status", json::String(std::string(1 << 20, 'x')));

  if (row.result) {
    ASSERT_TRUE(reply.ok()) << reply.error();
    if (!row.result->empty()) {
      EXPECT_EQ(reply.value(), json::parse(*row.result).value());
    }
  } else {
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), row.message);
  }
  EXPECT_EQ(killed_by_reply, row.killed);
  const std::string expected_next = row.killed ? std::string(msg::AGENT_STOPPED) : row.next_if_alive;
  if (expected_next.empty()) {
    EXPECT_TRUE(next.ok()) << next.error();
  } else {
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error(), expected_next);
  }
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
        ReplyCase{"ExitWithoutReply", "@exit:0", std::nullopt, "Tessway pipe closed", true},
        // The end of the agent's output is seen although the agent lives on.
        ReplyCase{"StdoutClosedByALivingAgent", "@closeout", std::nullopt, "Tessway pipe closed", true},
        // A pipe that nobody reads any more, although the agent lives on.
        ReplyCase{"StdinClosedByALivingAgent", "@closein:{\"id\":{{id}},\"result\":null}\n", "null", "", false,
                  "Tessway agent stopped"}),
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

// The deadline covers the writing too: a request larger than the pipe holds, to an agent that never
// reads, times out.
TEST_F(PipeRequest, AnAgentThatDoesNotReadTimesOutWhileTheRequestIsWritten) {
  auto agent = spawn({"deaf"}, 200ms);
  EXPECT_EQ(request(agent, "status", json::String(std::string(1 << 20, 'x'))).error(), msg::TIMED_OUT);
  EXPECT_TRUE(killed(agent));
}

// Only the quit sequence abandons an exchange, and it kills the agent itself: the exchange just stops.
TEST_F(PipeRequest, AnExchangeAbandonedByItsCallerStopsWhereItStandsWithoutAKill) {
  auto agent = script({"@silent"}, 60s);
  auto abandoned = runtime.run(
      with_deadline(pipe_request(agent, "status", nullptr), std::chrono::steady_clock::now() + 100ms));
  EXPECT_FALSE(abandoned.has_value());
  EXPECT_FALSE(agent.child.reaped());
  EXPECT_FALSE(process_gone(agent.child.pid()));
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

struct HeldOutputCase {
  std::string name;
  std::string start;  // the scripted step that starts the process holding the agent's output
  bool in_the_agents_group;
};
void PrintTo(const HeldOutputCase& row, std::ostream* out) { *out << row.name; }

class AgentExitsMidReply : public PipeRequest, public ::testing::WithParamInterface<HeldOutputCase> {};

// The agent starts a process that keeps its standard output (as `sleep 600 &` would), then exits
// halfway through its reply, so the output does not end with the agent. Its exit itself fails the
// request: the deadline here is far longer than the test may run, so a wait for the output's end hangs.
TEST_P(AgentExitsMidReply, FailsTheRequestAtOnceAndEveryLaterOne) {
  const HeldOutputCase& row = GetParam();
  auto agent = script({row.start + "@close:{\"id\":", "{\"id\":{{id}},\"result\":null}\n"}, 10min);

  EXPECT_EQ(request(agent, "status").error(), msg::PIPE_CLOSED);
  EXPECT_TRUE(agent.child.reaped());
  EXPECT_EQ(request(agent, "status").error(), msg::AGENT_STOPPED);
  // A process that left the agent's group is out of reach; one that stayed goes with the agent.
  if (row.in_the_agents_group) {
    EXPECT_TRUE(ends_within(started_pid(), 30s));
  }
}

INSTANTIATE_TEST_SUITE_P(PipeRequest, AgentExitsMidReply,
                         ::testing::Values(HeldOutputCase{"InItsGroup", "@grandchild:", true},
                                           HeldOutputCase{"InASessionOfItsOwn", "@detached:", false}),
                         [](const auto& info) { return info.param.name; });

// However close the agent's exit follows its reply, the reply is read.
TEST_F(PipeRequest, AReplyWrittenJustBeforeTheAgentExitsIsRead) {
  auto agent = script({"@close:{\"id\":{{id}},\"result\":\"last words\"}\n"}, 10min);
  auto reply = request(agent, "status");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply.value(), json::Value("last words"));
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

// While a secret is watched, every block this program frees is searched for it first: a copy of the key
// left in a released block, by the caller's value or by any buffer the exchange grew, is caught.
// The secret must live as long as the program: a thread may still be checking a block against it just
// after the watch has ended.
class FreedSecretWatch {
 public:
  explicit FreedSecretWatch(const std::string_view& secret) {
    found_ = false;
    watched_ = &secret;
  }
  ~FreedSecretWatch() { watched_ = nullptr; }
  FreedSecretWatch(const FreedSecretWatch&) = delete;
  FreedSecretWatch& operator=(const FreedSecretWatch&) = delete;

  bool found() const { return found_; }

  static void check(void* block) {
    const std::string_view* secret = watched_.load();
    if (secret == nullptr || block == nullptr) return;
    const std::string_view bytes(static_cast<const char*>(block), ::malloc_usable_size(block));
    if (bytes.find(*secret) != std::string_view::npos) found_ = true;
  }

 private:
  static inline std::atomic<const std::string_view*> watched_{nullptr};
  static inline std::atomic<bool> found_{false};
};

constexpr std::string_view device_key = "c2VjcmV0LWRldmljZS1rZXktb2YtMzItYnl0ZXMhIQ==";

// One exchange per value on a runtime and an agent of its own, so that everything the exchanges
// allocated has been released when it returns.
std::vector<Result<json::Value>> exchange_all(std::string_view method, std::vector<json::Value> values) {
  std::vector<Result<json::Value>> replies;
  Runtime runtime(2);
  auto started = start_agent_process(runtime.executor(), {TESSWAY_SCRIPTED_CHILD, {"echo", "64"}, {}, 10s});
  EXPECT_TRUE(started.ok());
  for (auto& value : values) {
    replies.push_back(runtime.run(pipe_request(started.value(), std::string(method), std::move(value))));
  }
  return replies;
}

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
  FreedSecretWatch watch(device_key);
  {
    json::Object value;
    value["directory"] = "/home/x/store";
    value["key"] = device_key;
    value["pad"] = std::string(row.padding, 'p');
    std::vector<json::Value> values;
    values.emplace_back(std::move(value));
    auto replies = exchange_all(row.method, std::move(values));
    EXPECT_EQ(replies.at(0).ok(), row.padding == 0) << (replies.at(0).ok() ? "" : replies.at(0).error());
  }
  EXPECT_EQ(watch.found(), !row.wiped);
}

INSTANTIATE_TEST_SUITE_P(PipeRequest, KeyWipe,
                         ::testing::Values(KeyWipeCase{"Initialize", "initialize", 0, true},
                                           KeyWipeCase{"InitializeTooLarge", "initialize", TRANSFER_LIMIT, true},
                                           KeyWipeCase{"OtherMethodKeepsItsKey", "pair", 0, false}),
                         [](const auto& info) { return info.param.name; });

// Whatever the length of the line, the buffer it is written into never grows by freeing a block that
// still holds the key, also when the closing bytes are the ones that do not fit.
TEST(KeyWipe, NoRequestLineLengthLeavesTheKeyInAFreedBuffer) {
  FreedSecretWatch watch(device_key);
  {
    std::vector<json::Value> values;
    for (std::size_t length = 1; length <= 600; ++length) {
      json::Object value;
      value["directory"] = "/" + std::string(length - 1, 'd');
      value["key"] = device_key;
      value["mode"] = "personal";
      value["version"] = "0.2.0";
      values.emplace_back(std::move(value));
    }
    for (const auto& reply : exchange_all("initialize", std::move(values))) EXPECT_TRUE(reply.ok());
  }
  EXPECT_FALSE(watch.found());
}

}  // namespace
}  // namespace tessway

// Every block released through the global allocator passes the watch above.
void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
  tessway::FreedSecretWatch::check(block);
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  tessway::FreedSecretWatch::check(block);
  std::free(block);
}
