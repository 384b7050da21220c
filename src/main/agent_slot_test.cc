#include "src/main/agent_slot.h"

#include <signal.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "native/agent_pipe/testing/process_probe.h"

#include "src/base/oneshot.h"

namespace tessway {
namespace {

using namespace std::chrono_literals;
namespace msg = pipe_messages;

const bool broken_pipe_ignored = (ignore_broken_pipe_signal(), true);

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

class AgentSlot : public ::testing::Test {
 protected:
  Runtime runtime{4};
  Host host = make_host();

  // Puts a scripted child into the slot, the way start-up does after "initialize".
  int fill_slot(std::vector<std::string> steps, std::chrono::milliseconds timeout = 10s) {
    steps.insert(steps.begin(), "script");
    auto started = start_agent_process(runtime.executor(), {TESSWAY_SCRIPTED_CHILD, std::move(steps), {}, timeout});
    EXPECT_TRUE(started.ok());
    const int pid = started.value().child.pid();
    runtime.run([&]() -> Task<void> { (*co_await host.agent->lock()).emplace(std::move(started).value()); }());
    return pid;
  }
  Result<json::Value> request(std::string method) {
    return runtime.run(agent_request(host, std::move(method), nullptr));
  }
  bool slot_empty() {
    return runtime.run([&]() -> Task<bool> { co_return !(co_await host.agent->lock())->has_value(); }());
  }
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

  // Spawned onto this task's own strand, one after another: the strand runs them in spawn order, so
  // they ask for the lock in that order while the first is in its exchange.
  std::vector<std::optional<Result<json::Value>>> replies(count);
  runtime.run([&]() -> Task<void> {
    const auto strand = co_await boost::asio::this_coro::executor;
    std::vector<OneShotReceiver<bool>> done;
    for (int i = 0; i < count; ++i) {
      auto [sender, receiver] = make_oneshot<bool>();
      done.push_back(std::move(receiver));
      boost::asio::co_spawn(strand, request_into(host, "m" + std::to_string(i), &replies[i], std::move(sender)),
                            boost::asio::detached);
    }
    for (auto& receiver : done) co_await std::move(receiver).receive();
  });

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
  const int pid = fill_slot({"{\"id\":{{id}},\"result\":null}\n", "@silent"});
  RecordedExit exit;
  runtime.run(shutdown_agent_task(host, exit.callbacks(), Timing{.shutdown_timeout = 60s}));
  EXPECT_EQ(exit.taken(), std::vector<int>{0});
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(slot_empty());
  EXPECT_EQ(request("status").error(), AGENT_STARTING_MESSAGE);
}

TEST_F(AgentSlot, ShutdownOfASilentAgentGivesUpAtTheDeadline) {
  const int pid = fill_slot({"@silent"}, 60s);
  RecordedExit exit;
  runtime.run(shutdown_agent_task(host, exit.callbacks(), Timing{.shutdown_timeout = 200ms}));
  EXPECT_EQ(exit.taken(), std::vector<int>{0});
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(slot_empty());
}

TEST_F(AgentSlot, ShutdownWaitsForARequestThatHoldsTheSlot) {
  const int pid = fill_slot({"@silent", "@silent"}, 400ms);
  RecordedExit exit;

  std::optional<Result<json::Value>> first;
  auto [sender, receiver] = make_oneshot<bool>();
  runtime.spawn(request_into(host, "status", &first, std::move(sender)));
  // The status request asks for the lock first; give it a moment to be under way.
  std::this_thread::sleep_for(50ms);

  runtime.run(shutdown_agent_task(host, exit.callbacks(), Timing{.shutdown_timeout = 100ms}));
  ASSERT_TRUE(runtime.run(std::move(receiver).receive()));

  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->error(), msg::TIMED_OUT);
  EXPECT_EQ(exit.taken(), std::vector<int>{0});
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(slot_empty());
}

TEST_F(AgentSlot, ShutdownAfterAFailedStartExitsAtOnce) {
  RecordedExit exit;
  runtime.run(shutdown_agent_task(host, exit.callbacks(), Timing{}));
  EXPECT_EQ(exit.taken(), std::vector<int>{0});
}

TEST(AgentSlotDeathTest, ShutdownEndsTheProcessWhenTheEventLoopIsGone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto quit_without_event_loop = [] {
    Runtime runtime(2);
    EventLoopExit gone{[](int) { return false; }, [] { std::fputs("cleaned up", stderr); }};
    runtime.run(shutdown_agent_task(make_host(), gone, Timing{}));
    std::_Exit(9);
  };
  EXPECT_EXIT(quit_without_event_loop(), ::testing::ExitedWithCode(0), "cleaned up");
}

TEST_F(AgentSlot, StatusHoldingStartupErrorWhileWaitingForTheAgentDoesNotDeadlock) {
  fill_slot({"@silent", "{\"id\":{{id}},\"result\":{}}\n"}, 300ms);
  // A slow request holds the agent; a snapshot-like task holds startup_error and waits for the agent;
  // a start-up-like task waits for startup_error. All three finish.
  std::optional<Result<json::Value>> slow, snapshot;
  auto [slow_sent, slow_done] = make_oneshot<bool>();
  runtime.spawn(request_into(host, "status", &slow, std::move(slow_sent)));
  std::this_thread::sleep_for(30ms);
  auto [snapshot_sent, snapshot_done] = make_oneshot<bool>();
  runtime.spawn(snapshot_like(host, &snapshot, std::move(snapshot_sent)));
  std::this_thread::sleep_for(30ms);
  runtime.run(store_startup_error(host));

  EXPECT_TRUE(runtime.run(std::move(slow_done).receive()));
  EXPECT_TRUE(runtime.run(std::move(snapshot_done).receive()));
  EXPECT_EQ(slow->error(), msg::TIMED_OUT);
  EXPECT_EQ(snapshot->error(), msg::AGENT_STOPPED);
}

}  // namespace
}  // namespace tessway
