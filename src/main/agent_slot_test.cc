#include "src/main/agent_slot.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "native/agent_pipe/testing/process_probe.h"
#include "native/agent_pipe/testing/scripted_agent.h"

#include "src/base/oneshot.h"

namespace tessway {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace msg = pipe_messages;

const bool broken_pipe_ignored = (ignore_broken_pipe_signal(), true);

using testing::ends_within;
using testing::process_gone;

// Records the exit the shutdown task asks the event loop for.
struct RecordedExit {
  std::mutex lock;
  std::vector<int> codes;

  EventLoopExit callbacks() {
    return {[this](int code) {
              std::lock_guard guard(lock);
              codes.push_back(code);
              return true;
            },
            nullptr};
  }
  std::vector<int> taken() {
    std::lock_guard guard(lock);
    return codes;
  }
};

// A request whose reply lands in *reply; `done` fires when it is there. Everything it uses is a
// parameter, so the coroutine frame owns it.
Task<void> request_into(Host host, std::string method, std::optional<Result<json::Value>>* reply,
                        OneShotSender<bool> done) {
  *reply = co_await agent_request(std::move(host), std::move(method), nullptr);
  std::move(done).send(true);
}

// Holds startup_error while it waits for the agent, as the status snapshot does.
Task<void> snapshot_like(Host host, std::optional<Result<json::Value>>* reply, OneShotSender<bool> done) {
  auto error = co_await host.startup_error->lock();
  *reply = co_await agent_request(host, "status", nullptr);
  std::move(done).send(true);
}

// Stores a start-up failure, as a failing start-up does.
Task<void> store_startup_error(Host host) { *co_await host.startup_error->lock() = "failed"; }

// How long the shutdown task took, and the exit it asked for.
struct ShutdownRun {
  Clock::duration took;
  std::vector<int> exit_codes;
};

class AgentSlot : public testing::ScriptedAgentTest {
 protected:
  AgentSlot() : ScriptedAgentTest(4) {}

  Host host = make_host();

  // Where the scripted child notes every request line it receives.
  const std::filesystem::path log_path =
      std::filesystem::temp_directory_path() /
      ("tessway-slot-" + std::to_string(::getpid()) + "-" + test_name() + ".log");

  void SetUp() override {
    ScriptedAgentTest::SetUp();
    std::filesystem::remove(log_path);
  }
  void TearDown() override {
    std::filesystem::remove(log_path);
    ScriptedAgentTest::TearDown();
  }

  // Puts a scripted child into the slot, the way start-up does after "initialize".
  int fill_slot(std::vector<std::string> steps, std::chrono::milliseconds timeout = 10s) {
    steps.insert(steps.begin(), "script");
    AgentConnection started = spawn(std::move(steps), timeout, {"SCRIPTED_CHILD_LOG=" + log_path.string()});
    const int pid = started.child.pid();
    runtime.run([&]() -> Task<void> { (*co_await host.agent->lock()).emplace(std::move(started)); }());
    return pid;
  }
  Result<json::Value> request(std::string method) {
    return runtime.run(agent_request(host, std::move(method), nullptr));
  }
  // One request per method, made at once and asking for the slot in this order: spawned onto one task's
  // strand one after another, they ask for the lock in spawn order while the first is in its exchange.
  std::vector<std::optional<Result<json::Value>>> request_together(const std::vector<std::string>& methods) {
    std::vector<std::optional<Result<json::Value>>> replies(methods.size());
    runtime.run([&]() -> Task<void> {
      const auto strand = co_await boost::asio::this_coro::executor;
      std::vector<OneShotReceiver<bool>> done;
      for (std::size_t i = 0; i < methods.size(); ++i) {
        auto [sender, receiver] = make_oneshot<bool>();
        done.push_back(std::move(receiver));
        boost::asio::co_spawn(strand, request_into(host, methods[i], &replies[i], std::move(sender)),
                              boost::asio::detached);
      }
      for (auto& receiver : done) co_await std::move(receiver).receive();
    });
    return replies;
  }
  bool slot_empty() {
    return runtime.run([&]() -> Task<bool> { co_return !(co_await host.agent->lock())->has_value(); }());
  }
  std::vector<std::string> logged_requests() const {
    std::ifstream log(log_path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }
  Task<ShutdownRun> timed_shutdown(Timing timing) {
    RecordedExit exit;
    const auto start = Clock::now();
    co_await shutdown_agent_task(host, exit.callbacks(), timing);
    co_return ShutdownRun{Clock::now() - start, exit.taken()};
  }
  ShutdownRun shut_down(Timing timing) { return runtime.run(timed_shutdown(timing)); }
};

TEST_F(AgentSlot, EmptySlotRefusesAtOnceWithoutUsingAnId) {
  EXPECT_EQ(request("status").error(), AGENT_STARTING_MESSAGE);
  fill_slot({"@echo"});
  auto reply = request("status");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply.value(), json::Value(R"({"id":1,"method":"status","value":null})"));
}

TEST_F(AgentSlot, ConcurrentRequestsReachTheAgentOneAfterAnotherInTheOrderAsked) {
  constexpr int count = 12;
  std::vector<std::string> steps(count, "@echo");
  fill_slot(steps);

  std::vector<std::string> methods;
  for (int i = 0; i < count; ++i) methods.push_back("m" + std::to_string(i));
  const auto replies = request_together(methods);

  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(replies[i] && replies[i]->ok());
    EXPECT_EQ(replies[i]->value(),
              json::Value(("{\"id\":" + std::to_string(i + 1) + ",\"method\":\"m" + std::to_string(i) +
                           "\",\"value\":null}").c_str()));
  }
}

TEST_F(AgentSlot, AFailedExchangeLeavesTheKilledAgentInTheSlot) {
  const int pid = fill_slot({"garbage\n", "{\"id\":2,\"result\":1}\n"});
  EXPECT_EQ(request("status").error(), msg::INVALID_RESPONSE);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(slot_empty());
  EXPECT_EQ(request("status").error(), msg::AGENT_STOPPED);
}

TEST_F(AgentSlot, ShutdownOfAPromptAgentKillsItAndExitsWithZero) {
  const Timing timing{.shutdown_timeout = 60s};
  const int pid = fill_slot({"{\"id\":{{id}},\"result\":null}\n", "@silent"});

  const ShutdownRun run = shut_down(timing);

  EXPECT_EQ(run.exit_codes, std::vector<int>{0});
  // Ended right after the reply, not at the deadline.
  EXPECT_LT(run.took, timing.shutdown_timeout);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(slot_empty());
  EXPECT_EQ(request("status").error(), AGENT_STARTING_MESSAGE);
  EXPECT_EQ(logged_requests(), std::vector<std::string>{R"({"id":1,"method":"shutdown","value":null})"});
}

TEST_F(AgentSlot, ShutdownTakesWhatTheAgentStartedInItsGroup) {
  const int pid = fill_slot({"@grandchild:{\"id\":{{id}},\"result\":null}\n", "{\"id\":{{id}},\"result\":null}\n"});
  ASSERT_TRUE(request("status").ok());
  const int grandchild = started_pid();

  const ShutdownRun run = shut_down(Timing{});

  EXPECT_EQ(run.exit_codes, std::vector<int>{0});
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(ends_within(grandchild, 30s));
}

// The agent exits halfway through a reply while a process it started keeps its output open. The
// requests queued behind that one fail at once too: none waits out the deadline, which here is far
// longer than the test may run.
TEST_F(AgentSlot, RequestsQueuedBehindAnAgentThatExitsMidReplyFailAtOnce) {
  constexpr int count = 4;
  fill_slot({"@grandchild:@close:{\"id\":"}, 10min);

  const auto replies = request_together(std::vector<std::string>(count, "status"));

  ASSERT_TRUE(replies[0].has_value());
  EXPECT_EQ(replies[0]->error(), msg::PIPE_CLOSED);
  for (int i = 1; i < count; ++i) {
    ASSERT_TRUE(replies[i].has_value());
    EXPECT_EQ(replies[i]->error(), msg::AGENT_STOPPED);
  }
  EXPECT_FALSE(slot_empty());
  EXPECT_TRUE(ends_within(started_pid(), 30s));
}

TEST_F(AgentSlot, ShutdownOfASilentAgentGivesUpAtTheDeadline) {
  const Timing timing{.request_timeout = 60s, .shutdown_timeout = 200ms};
  const int pid = fill_slot({"@silent"}, timing.request_timeout);

  const ShutdownRun run = shut_down(timing);

  EXPECT_EQ(run.exit_codes, std::vector<int>{0});
  // Abandoned at its own deadline: not before it, and not only when the exchange's time-out killed the
  // agent.
  EXPECT_GE(run.took, timing.shutdown_timeout);
  EXPECT_LT(run.took, timing.request_timeout);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(slot_empty());
}

TEST_F(AgentSlot, ShutdownWaitsForARequestThatHoldsTheSlot) {
  // The request holding the slot gets its answer only well after the shutdown deadline has passed; the
  // agent would not answer "shutdown" at all.
  const Timing timing{.request_timeout = 30s, .shutdown_timeout = 100ms};
  const int pid = fill_slot({"@delay:1000:{\"id\":{{id}},\"error\":\"busy\"}\n", "@silent"}, timing.request_timeout);

  std::optional<Result<json::Value>> first;
  std::optional<ShutdownRun> run;
  runtime.run([&]() -> Task<void> {
    // Spawned onto this task's strand, the request runs up to its exchange, holding the slot, before the
    // shutdown task below asks for it.
    auto [sender, receiver] = make_oneshot<bool>();
    asio::co_spawn(co_await asio::this_coro::executor, request_into(host, "status", &first, std::move(sender)),
                   asio::detached);
    run = co_await timed_shutdown(timing);
    EXPECT_TRUE(first.has_value()) << "the shutdown ended before the request that held the slot";
    co_await std::move(receiver).receive();
  });

  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->error(), "busy");
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exit_codes, std::vector<int>{0});
  EXPECT_LT(run->took, timing.request_timeout);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(slot_empty());
  // The deadline passed while "shutdown" still waited for the slot, so it was never sent.
  EXPECT_EQ(logged_requests(), std::vector<std::string>{R"({"id":1,"method":"status","value":null})"});
}

TEST_F(AgentSlot, ShutdownAfterAFailedStartExitsAtOnce) {
  const Timing timing;
  const ShutdownRun run = shut_down(timing);
  EXPECT_EQ(run.exit_codes, std::vector<int>{0});
  EXPECT_LT(run.took, timing.shutdown_timeout);
}

TEST(AgentSlotDeathTest, ShutdownHandsTheEndOfTheProcessToTheShellWhenTheEventLoopIsGone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto quit_without_event_loop = [] {
    Runtime runtime(2);
    EventLoopExit gone{[](int) { return false; }, [](int code) {
                         std::fputs("ended by the shell", stderr);
                         std::fflush(stderr);
                         std::_Exit(code);
                       }};
    runtime.run(shutdown_agent_task(make_host(), gone, Timing{}));
    std::_Exit(9);
  };
  EXPECT_EXIT(quit_without_event_loop(), ::testing::ExitedWithCode(0), "ended by the shell");
}

TEST_F(AgentSlot, StatusHoldingStartupErrorWhileWaitingForTheAgentDoesNotDeadlock) {
  fill_slot({"@silent", "{\"id\":{{id}},\"result\":{}}\n"}, 300ms);
  // A slow request holds the agent; a snapshot-like task holds startup_error and waits for the agent;
  // a start-up-like task waits for startup_error. All three finish.
  std::optional<Result<json::Value>> slow, snapshot;
  runtime.run([&]() -> Task<void> {
    // On this task's strand each runs up to its first wait before the next one starts, so they take
    // their locks in this order.
    const auto strand = co_await asio::this_coro::executor;
    auto [slow_sent, slow_done] = make_oneshot<bool>();
    asio::co_spawn(strand, request_into(host, "status", &slow, std::move(slow_sent)), asio::detached);
    auto [snapshot_sent, snapshot_done] = make_oneshot<bool>();
    asio::co_spawn(strand, snapshot_like(host, &snapshot, std::move(snapshot_sent)), asio::detached);
    co_await store_startup_error(host);
    EXPECT_TRUE(co_await std::move(slow_done).receive());
    EXPECT_TRUE(co_await std::move(snapshot_done).receive());
  });

  ASSERT_TRUE(slow && snapshot);
  EXPECT_EQ(slow->error(), msg::TIMED_OUT);
  EXPECT_EQ(snapshot->error(), msg::AGENT_STOPPED);
}

}  // namespace
}  // namespace tessway
