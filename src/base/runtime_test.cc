/*
 * Exercises the thread-pool runtime from the test's own thread: run() handing back values and
 * exceptions, spawn() swallowing failures, tasks spread across every worker, callables kept alive
 * for their whole run, the cases where run() refuses, and stop() and destruction with tasks still
 * pending. Tests that must see work finish poll atomics in bounded sleep loops instead of waiting
 * without limit. A hang then shows up as a failed expectation.
 */
#include "src/base/runtime.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace tessway {
namespace {

using namespace std::chrono_literals;

struct Oops : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Waits (bounded) until `done` is set; the loop gives up after `limit`.
bool wait_until(const std::atomic<bool>& done, std::chrono::milliseconds limit = 10s) {
  // The bound counts 1 ms sleeps, not wall time, so the default 10 s allows at most 10000 polls.
  // The load after the loop catches a value set during the last sleep.
  for (auto waited = 0ms; waited < limit; waited += 1ms) {
    if (done.load()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done.load();
}

TEST(Runtime, RunHandsBackTheTaskValue) {
  Runtime runtime(4);
  EXPECT_EQ(runtime.run([]() -> Task<int> { co_return 42; }()), 42);
  EXPECT_EQ(runtime.run([]() -> Task<std::string> { co_return "value"; }()), "value");
  // The value is move-only, so it must be moved out of the outcome; a copy would not compile.
  auto owned = runtime.run([]() -> Task<std::unique_ptr<int>> { co_return std::make_unique<int>(7); }());
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(*owned, 7);

  // The task really suspends on the pool and resumes before run() returns.
  bool resumed = false;
  // `resumed` is a plain bool written on a worker. Reading it after run() returns is ordered by
  // the mutex under which the outcome is handed over.
  runtime.run([&]() -> Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
    co_await timer.async_wait(asio::use_awaitable);
    resumed = true;
  }());
  EXPECT_TRUE(resumed);
}

TEST(Runtime, RunRethrowsTheTaskExceptionUnchanged) {
  Runtime runtime(2);
  // The throw comes after a timer suspension, so the exception crosses from a resumed frame back
  // to the blocked caller.
  EXPECT_THROW(runtime.run([]() -> Task<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
    throw Oops("after a wait");
  }()),
               Oops);
  try {
    // The throw comes before the task's first suspension; the caller must still get the same type
    // and message.
    runtime.run([]() -> Task<void> { throw std::out_of_range("at once"); co_return; }());
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "at once");
  }
  // The runtime is still usable afterwards.
  EXPECT_EQ(runtime.run([]() -> Task<int> { co_return 1; }()), 1);
}

TEST(Runtime, AnExceptionEscapingASpawnedTaskIsSwallowed) {
  Runtime runtime(2);
  std::atomic<int> started{0};
  // Each of the eight tasks throws out of its detached frame, and the workers' catch-and-rerun
  // loop keeps the pool alive.
  for (int i = 0; i < 8; ++i) {
    runtime.spawn([&]() -> Task<void> {
      ++started;
      throw Oops("nobody listens");
      co_return;
    });
  }
  std::atomic<bool> later_ran{false};
  runtime.spawn([&]() -> Task<void> {
    later_ran = true;
    co_return;
  });
  // The later task finishing shows the workers survived the earlier throws.
  EXPECT_TRUE(wait_until(later_ran));
  EXPECT_EQ(runtime.run([&]() -> Task<int> { co_return started.load(); }()), 8);
}

TEST(Runtime, TasksRunSideBySideOnEveryWorker) {
  constexpr int workers = 4;
  Runtime runtime(workers);
  // Each task blocks its worker until all have arrived, which only works if every worker takes one.
  std::atomic<int> arrived{0};
  std::mutex ids_mutex;
  std::set<std::thread::id> ids;
  std::atomic<int> finished{0};
  std::atomic<bool> all_met{true};
  for (int i = 0; i < workers; ++i) {
    runtime.spawn([&]() -> Task<void> {
      {
        std::lock_guard lock(ids_mutex);
        ids.insert(std::this_thread::get_id());
      }
      ++arrived;
      bool met = false;
      // Each task holds its worker in a blocking sleep loop for up to about 10 s instead of
      // suspending. A second task therefore cannot share a thread that is already spinning.
      for (int waited = 0; waited < 10000 && !met; ++waited) {
        met = arrived.load() == workers;
        if (!met) std::this_thread::sleep_for(1ms);
      }
      if (!met) all_met = false;
      ++finished;
      co_return;
    });
  }
  for (int waited = 0; waited < 20000 && finished.load() < workers; ++waited) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(finished.load(), workers);
  EXPECT_TRUE(all_met.load());
  std::lock_guard lock(ids_mutex);
  EXPECT_EQ(ids.size(), static_cast<size_t>(workers));
  // None of the tasks may have run on the test thread itself.
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

TEST(Runtime, ACallableTaskKeepsItsCapturesForItsWholeRun) {
  Runtime runtime(2);
  // By-value captures read after a suspension: the closure must still exist (ASan checks).
  auto label = std::make_shared<std::string>("kept");
  std::promise<std::string> seen;
  // This uses the callable overload of spawn(). The closure, not a temporary coroutine, is handed
  // over, and co_spawn keeps it in the task's frame.
  runtime.spawn([label, &seen]() -> Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 2ms);
    co_await timer.async_wait(asio::use_awaitable);
    seen.set_value(*label + " after spawn");
  });
  // Drops the test's share, so the closure's copy is the only owner of the string while the task
  // is suspended.
  label.reset();
  EXPECT_EQ(seen.get_future().get(), "kept after spawn");

  std::string text = "kept";
  // This uses the callable overload of run(); run_and_report holds the closure until its task has
  // finished.
  EXPECT_EQ(runtime.run([text]() -> Task<std::string> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 2ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return text + " after run";
  }),
            "kept after run");
}

TEST(Runtime, RunIsRefusedOnAWorkerAndAfterStop) {
  Runtime runtime(2);
  std::promise<bool> refused;
  runtime.spawn([&]() -> Task<void> {
    try {
      // On a worker, run() throws before starting the task, because blocking there could tie up
      // the thread that has to run it.
      runtime.run([]() -> Task<int> { co_return 0; }());
      refused.set_value(false);
    } catch (const std::logic_error&) {
      refused.set_value(true);
    }
    co_return;
  });
  EXPECT_TRUE(refused.get_future().get());

  runtime.stop();
  // The second stop() must have no further effect.
  runtime.stop();
  // After stop() the context reports stopped, so run() throws instead of waiting for a task no
  // worker will take.
  EXPECT_THROW(runtime.run([]() -> Task<int> { co_return 0; }()), std::logic_error);
}

TEST(Runtime, StopFromAWorkerLeavesTheJoinToTheOwner) {
  std::atomic<bool> stopped{false};
  {
    Runtime runtime(3);
    runtime.spawn([&]() -> Task<void> {
      // stop() called on a worker returns without joining, so the task goes on to set the flag.
      runtime.stop();
      stopped = true;
      co_return;
    });
    EXPECT_TRUE(wait_until(stopped));
  }  // the destructor joins every worker, including the one that asked to stop
  EXPECT_TRUE(stopped.load());
}

TEST(Runtime, TasksUnfinishedAtDestructionAreUnwound) {
  struct Sentinel {
    std::atomic<int>* destroyed;
    ~Sentinel() { ++*destroyed; }
  };
  std::atomic<int> destroyed{0};
  std::atomic<int> waiting{0};
  {
    Runtime runtime(2);
    for (int i = 0; i < 3; ++i) {
      runtime.spawn([&]() -> Task<void> {
        Sentinel sentinel{&destroyed};
        // The hour-long timer keeps each task suspended until the runtime is destroyed.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        ++waiting;
        co_await timer.async_wait(asio::use_awaitable);
      });
    }
    for (int waited = 0; waited < 10000 && waiting.load() < 3; ++waited) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(waiting.load(), 3);
    EXPECT_EQ(destroyed.load(), 0);
  }
  // Destroying the runtime destroyed each suspended frame, which ran all three Sentinel
  // destructors.
  EXPECT_EQ(destroyed.load(), 3);
}

}  // namespace
}  // namespace tessway
