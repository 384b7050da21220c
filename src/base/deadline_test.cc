/*
 * Tests for with_deadline. They cover values coming back in time; late operations being abandoned
 * and unwound; exceptions coming back unchanged; steps that do not wait; nested deadlines; the
 * executor the operation runs on; cancellation of the caller; the plain pool executor; and many
 * tasks contending for one mutex. Each test drives coroutines on a four-thread Runtime, either
 * through runtime.run, whose result it checks, or through spawned tasks that report back on
 * one-shot channels. The helpers sleep and yield give the operations places to wait, and Sentinel
 * records from outside whether a frame has unwound.
 */
#include "src/base/deadline.h"

#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "src/base/async_mutex.h"
#include "src/base/oneshot.h"

namespace tessway {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

// A timer wait, so a point where terminal cancellation can land; the hour-long sleeps below can
// only end that way.
Task<void> sleep(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Reschedules through the executor: a wait that completes almost at once, giving cancellation a
// place to land and other tasks a chance to run in between.
Task<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Sets the flag when the frame holding it unwinds; atomic because the check may run on another
// worker thread.
struct Sentinel {
  std::atomic<bool>* destroyed;
  ~Sentinel() { *destroyed = true; }
};

// A type of its own, so a catch can tell the exception came back as thrown and not wrapped or
// replaced.
struct Oops : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// No default constructor; with_deadline carries the value in an optional, so this still compiles.
struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

// True when the mutex can be taken right now (it is then released again).
Task<bool> is_free(AsyncMutex& mutex) {
  // A held mutex that is never released gives nullopt after five seconds instead of hanging the
  // test; the guard releases when this frame ends.
  auto guard = co_await with_deadline(mutex.lock(), Clock::now() + 5s);
  co_return guard.has_value();
}

TEST(WithDeadline, AnOperationFinishedInTimeGivesItsValue) {
  Runtime runtime(4);
  runtime.run([&]() -> Task<void> {
    const auto far = Clock::now() + 60s;
    auto number = co_await with_deadline(
        []() -> Task<int> {
          co_await sleep(2ms);
          co_return 42;
        }(),
        far);
    EXPECT_EQ(number, std::optional<int>(42));

    // Move-only result: the optional must hold a non-null pointer to 3.
    auto owned = co_await with_deadline([]() -> Task<std::unique_ptr<int>> { co_return std::make_unique<int>(3); }(), far);
    EXPECT_TRUE(owned && *owned && **owned == 3);

    auto odd = co_await with_deadline([]() -> Task<NoDefault> { co_return NoDefault(9); }(), far);
    EXPECT_TRUE(odd && odd->value == 9);

    bool ran = false;
    // The void overload gives true for an operation that finished in time.
    EXPECT_TRUE(co_await with_deadline(
        [&]() -> Task<void> {
          co_await sleep(1ms);
          ran = true;
        }(),
        far));
    EXPECT_TRUE(ran);
  });
}

TEST(WithDeadline, ALateOperationIsAbandonedAndUnwoundBeforeNothingComesBack) {
  Runtime runtime(4);
  AsyncMutex mutex;
  runtime.run([&]() -> Task<void> {
    std::atomic<bool> destroyed{false};
    std::atomic<bool> went_on{false};
    std::weak_ptr<std::vector<char>> buffer_seen;
    auto late = co_await with_deadline(
        [&]() -> Task<int> {
          auto guard = co_await mutex.lock();
          Sentinel sentinel{&destroyed};
          auto buffer = std::make_shared<std::vector<char>>(4096, 'x');
          buffer_seen = buffer;
          // The 20ms deadline lands here; unwinding then destroys the sentinel and the buffer and
          // releases the guard.
          co_await sleep(std::chrono::hours(1));
          went_on = true;
          co_return 1;
        }(),
        Clock::now() + 20ms);
    EXPECT_FALSE(late.has_value());
    // All of this was already done when with_deadline came back.
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(buffer_seen.expired());
    EXPECT_FALSE(went_on);
    // Free only if the abandoned frame released its lock.
    EXPECT_TRUE(co_await is_free(mutex));

    // The same for an operation without a value.
    std::atomic<bool> void_destroyed{false};
    // The void overload gives false when the deadline passed first.
    EXPECT_FALSE(co_await with_deadline(
        [&]() -> Task<void> {
          Sentinel sentinel{&void_destroyed};
          co_await sleep(std::chrono::hours(1));
          went_on = true;
        }(),
        Clock::now() + 5ms));
    EXPECT_TRUE(void_destroyed);
    EXPECT_FALSE(went_on);
  });
}

TEST(WithDeadline, AnExceptionComesBackAtOnceAndUnchanged) {
  Runtime runtime(4);
  struct Case {
    const char* name;
    std::function<Task<int>()> op;
    std::function<void(std::exception_ptr)> check;
  };
  const std::vector<Case> cases = {
      {"thrown before any wait", []() -> Task<int> { throw Oops("early"); co_return 0; },
       [](std::exception_ptr e) {
         try {
           std::rethrow_exception(e);
         } catch (const Oops& oops) {
           EXPECT_STREQ(oops.what(), "early");
         } catch (...) {
           ADD_FAILURE() << "another exception type";
         }
       }},
      {"thrown after a wait",
       []() -> Task<int> {
         co_await sleep(5ms);
         throw std::out_of_range("late");
       },
       [](std::exception_ptr e) {
         try {
           std::rethrow_exception(e);
         } catch (const std::out_of_range& range) {
           EXPECT_STREQ(range.what(), "late");
         } catch (...) {
           ADD_FAILURE() << "another exception type";
         }
       }},
      {"an error code of the operation's own",
       []() -> Task<int> {
         co_await yield();
         // An error code thrown by the operation itself must come back as that code, not be taken
         // for the timer's outcome or for cancellation.
         throw boost::system::system_error(asio::error::connection_reset);
       },
       [](std::exception_ptr e) {
         try {
           std::rethrow_exception(e);
         } catch (const boost::system::system_error& error) {
           EXPECT_EQ(error.code(), asio::error::connection_reset);
         } catch (...) {
           ADD_FAILURE() << "another exception type";
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sixty seconds, so the time check after the run shows that the exception did not wait for the
    // deadline.
    const auto deadline = Clock::now() + 60s;
    std::exception_ptr caught;
    runtime.run([&]() -> Task<void> {
      try {
        co_await with_deadline(c.op(), deadline);
        ADD_FAILURE() << "no exception";
      } catch (...) {
        caught = std::current_exception();
      }
    });
    // It did not wait for the deadline.
    EXPECT_LT(Clock::now(), deadline);
    ASSERT_TRUE(caught);
    c.check(caught);
  }
}

TEST(WithDeadline, AStepThatDoesNotWaitIsNotInterruptedButNothingWaitsAfterIt) {
  Runtime runtime(4);
  std::atomic<bool> step_done{false};
  std::atomic<bool> went_on{false};
  auto late = runtime.run(with_deadline(
      [&]() -> Task<int> {
        // Lets the operation start and the timer be armed before the blocking step.
        co_await yield();
        // The deadline passes in the middle of this step.
        std::this_thread::sleep_for(40ms);
        step_done = true;
        // The first wait after the deadline, where cancellation lands; went_on therefore stays
        // false.
        co_await sleep(std::chrono::hours(1));
        went_on = true;
        co_return 1;
      }(),
      Clock::now() + 5ms));
  EXPECT_FALSE(late.has_value());
  EXPECT_TRUE(step_done);
  EXPECT_FALSE(went_on);
}

TEST(WithDeadline, NestedDeadlinesEachKeepTheirOwnTime) {
  Runtime runtime(4);
  AsyncMutex mutex;
  runtime.run([&]() -> Task<void> {
    // The outer one passes first: the inner operation is unwound too, releasing its lock.
    std::atomic<bool> destroyed{false};
    auto outer = co_await with_deadline(
        [&]() -> Task<int> {
          // The inner deadline is an hour away; the outer 20ms one passes first, and its
          // cancellation reaches the inner operation through the inner with_deadline.
          auto inner = co_await with_deadline(
              [&]() -> Task<int> {
                auto guard = co_await mutex.lock();
                Sentinel sentinel{&destroyed};
                co_await sleep(std::chrono::hours(1));
                co_return 1;
              }(),
              Clock::now() + std::chrono::hours(1));
          co_return inner.value_or(-1);
        }(),
        Clock::now() + 20ms);
    EXPECT_FALSE(outer.has_value());
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(co_await is_free(mutex));

    // The inner one passes first: its caller carries on and finishes in time.
    auto carried_on = co_await with_deadline(
        [&]() -> Task<int> {
          // The inner deadline passes, giving nullopt, so this operation returns 2 and finishes
          // well before its own deadline.
          auto inner = co_await with_deadline(sleep(std::chrono::hours(1)), Clock::now() + 5ms);
          co_await sleep(1ms);
          co_return inner ? 1 : 2;
        }(),
        Clock::now() + 60s);
    EXPECT_EQ(carried_on, std::optional<int>(2));
  });
}

TEST(WithDeadline, TheOperationRunsOnItsCallersStrand) {
  // Nested deadlines rely on this: the cancellation of an inner operation comes from the strand it runs on.
  Runtime runtime(4);
  runtime.run([&]() -> Task<void> {
    const auto caller = co_await asio::this_coro::executor;
    // Equality holds only when serial_executor handed back the caller's executor unchanged, that
    // is, when the caller already runs on a strand.
    auto inside = co_await with_deadline(
        []() -> Task<asio::any_io_executor> { co_return co_await asio::this_coro::executor; }(), Clock::now() + 60s);
    EXPECT_TRUE(inside && *inside == caller);
  });
}

TEST(WithDeadline, WhenTheCallerIsCancelledTheOperationsOwnOutcomeComesBack) {
  Runtime runtime(4);
  auto outcome = runtime.run([&]() -> Task<std::string> {
    // The task and the emit both run on this strand, so the cancellation cannot race the task's
    // start.
    const Strand strand = asio::make_strand(runtime.context());
    auto cancel = std::make_shared<asio::cancellation_signal>();
    auto [told, heard] = make_oneshot<std::string>();
    asio::post(strand, [&, cancel, told = std::move(told)]() mutable {
      asio::co_spawn(
          strand,
          [cancel, told = std::move(told)]() mutable -> Task<void> {
            try {
              // Both the operation and its deadline are an hour away, so only the caller's
              // cancellation can end it; with_deadline then rethrows the sleep's operation_aborted
              // rather than returning nullopt, giving "aborted".
              auto result = co_await with_deadline(sleep(std::chrono::hours(1)), Clock::now() + std::chrono::hours(1));
              std::move(told).send(result ? "finished" : "deadline");
            } catch (const boost::system::system_error& e) {
              std::move(told).send(e.code() == asio::error::operation_aborted ? "aborted" : e.what());
            }
          },
          asio::bind_cancellation_slot(cancel->slot(), asio::detached));
      // Started inline on its strand, the task is waiting by now.
      cancel->emit(asio::cancellation_type::terminal);
    });
    // Ten seconds, so a lost message fails the test instead of hanging; a value comes back only as
    // optional of the received optional, hence the double dereference.
    auto result = co_await with_deadline(std::move(heard).receive(), Clock::now() + 10s);
    co_return result && *result ? **result : "no outcome";
  });
  EXPECT_EQ(outcome, "aborted");
}

TEST(WithDeadline, WorksForATaskOnThePlainPoolExecutor) {
  Runtime runtime(4);
  auto [told, heard] = make_oneshot<std::string>();
  // Spawned on the pool's own executor rather than a strand, so with_deadline has to make a strand
  // for the operation.
  asio::co_spawn(
      runtime.executor(),
      [told = std::move(told)]() mutable -> Task<void> {
        auto in_time = co_await with_deadline(
            []() -> Task<int> {
              co_await sleep(1ms);
              co_return 1;
            }(),
            Clock::now() + 60s);
        auto late = co_await with_deadline(sleep(std::chrono::hours(1)), Clock::now() + 5ms);
        // The operation itself ran on a strand made for it.
        auto inside = co_await with_deadline(
            []() -> Task<bool> { co_return (co_await asio::this_coro::executor).target<Strand>() != nullptr; }(),
            Clock::now() + 60s);
        // One string, so one comparison shows all three outcomes when it fails.
        std::move(told).send(std::string(in_time == std::optional<int>(1) ? "in time" : "wrong") + ", " +
                             (late ? "wrong" : "late") + ", " + (inside == std::optional<bool>(true) ? "serial" : "wrong"));
      },
      asio::detached);
  auto result = runtime.run(with_deadline(std::move(heard).receive(), Clock::now() + 10s));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, "in time, late, serial");
}

// Many tasks take one mutex under deadlines that pass while they wait, just as they are granted, or
// while they hold it: never two holders, and the lock is free at the end.
TEST(WithDeadline, DeadlinesAroundOneMutexUnderContentionKeepItSound) {
  // Twelve tasks of sixty rounds each: 720 guarded operations in all.
  constexpr int tasks = 12;
  constexpr int rounds = 60;
  Runtime runtime(4);
  AsyncMutex mutex;
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> in_time{0};
  std::atomic<int> late{0};
  long counter = 0;  // plain: only the mutex orders it
  std::vector<OneShotReceiver<bool>> done;
  for (int t = 0; t < tasks; ++t) {
    auto [sent, received] = make_oneshot<bool>();
    done.push_back(std::move(received));
    runtime.spawn([&, t, sent = std::move(sent)]() mutable -> Task<void> {
      for (int r = 0; r < rounds; ++r) {
        // (t*7 + r*13) % 5 gives 0 to 4 steps of 300µs, so budgets range from zero to 1200µs; for
        // t=1, r=2 that is 33 % 5 = 3, so 900µs. A zero budget puts the deadline at the moment of
        // the call.
        const auto budget = std::chrono::microseconds(((t * 7 + r * 13) % 5) * 300);
        const bool finished = co_await with_deadline(
            [&]() -> Task<void> {
              auto guard = co_await mutex.lock();
              // More than one holder at once means mutual exclusion failed.
              if (++holders > 1) ++overlaps;
              // The destructor runs on normal exit and on unwinding after abandonment alike, so an
              // abandoned holder also leaves the count.
              struct Leave {
                std::atomic<int>& holders;
                ~Leave() { --holders; }
              } leave{holders};
              // Read, yield, then write: an overlapping holder would lose an increment, and the
              // yield is where a deadline can land while the lock is held.
              const long seen = counter;
              co_await yield();
              counter = seen + 1;
            }(),
            Clock::now() + budget);
        ++(finished ? in_time : late);
      }
      std::move(sent).send(true);
    });
  }
  for (auto& receiver : done) {
    // Waits for each task's report, with a deadline so a stuck task fails instead of hanging.
    auto report = runtime.run(with_deadline(std::move(receiver).receive(), Clock::now() + 60s));
    EXPECT_TRUE(report && *report);
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(in_time.load() + late.load(), tasks * rounds);
  // Each finished operation added one; an abandoned one may or may not have got to its write.
  EXPECT_GE(counter, in_time.load());
  EXPECT_TRUE(runtime.run(is_free(mutex)));
  // How many operations were in time and how many late varies with timing, so it is only printed.
  std::printf("in time %d, late %d\n", in_time.load(), late.load());
}

}  // namespace
}  // namespace tessway
