#include "src/base/async_mutex.h"

#include <atomic>
#include <cstdio>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "src/base/deadline.h"
#include "src/base/oneshot.h"

namespace tessway {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Lets other work run, possibly resuming on another worker.
Task<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

Task<void> sleep(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Bounded wait for a spawned task's report; nullopt if it did not come within the limit.
template <class T>
Task<std::optional<T>> await_report(OneShotReceiver<T> receiver, std::chrono::milliseconds limit = 10s) {
  auto reported = co_await with_deadline(std::move(receiver).receive(), Clock::now() + limit);
  if (!reported) co_return std::nullopt;
  co_return std::move(*reported);
}

// True when the mutex can be taken right now (it is then released again).
Task<bool> is_free(AsyncMutex& mutex) {
  auto guard = co_await with_deadline(mutex.lock(), Clock::now() + 5s);
  co_return guard.has_value();
}

using Strand = asio::strand<asio::io_context::executor_type>;

// (GCC 12 destroys a braced or lambda temporary twice when it sits in the same statement as a co_await, so
// a waiter with captures that own something is named before it is handed over.)
//
// Starts `task` on its own `strand` and returns once the task has run up to its first wait: co_spawn from a
// handler already on that strand runs the coroutine inline until it suspends. Cancellation for the task
// must then be emitted on the same strand, as Asio requires.
template <class F, class Token = asio::detached_t>
Task<void> start_on(Strand strand, F task, Token token = asio::detached) {
  auto [sent, started] = make_oneshot<bool>();
  asio::post(strand, [strand, task = std::move(task), token = std::move(token), sent = std::move(sent)]() mutable {
    asio::co_spawn(strand, std::move(task), std::move(token));
    std::move(sent).send(true);
  });
  co_await std::move(started).receive();
}

struct Sentinel {
  std::atomic<bool>* destroyed;
  ~Sentinel() { *destroyed = true; }
};

bool is_aborted(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

TEST(AsyncMutex, AnUncontendedLockIsGrantedAndTheGuardReleasesIt) {
  Runtime runtime(2);
  AsyncMutex mutex;
  runtime.run([&]() -> Task<void> {
    auto guard = co_await mutex.lock();
    EXPECT_TRUE(guard);
    // Held: a second lock has to wait, so a short deadline gives up on it.
    EXPECT_FALSE(co_await with_deadline(mutex.lock(), Clock::now() + 5ms));

    AsyncMutex::Guard moved = std::move(guard);
    EXPECT_FALSE(guard);
    EXPECT_TRUE(moved);
    moved.unlock();
    EXPECT_FALSE(moved);
    moved.unlock();  // a second unlock does nothing
    EXPECT_TRUE(co_await is_free(mutex));

    { auto scoped = co_await mutex.lock(); }
    EXPECT_TRUE(co_await is_free(mutex));
  });
}

TEST(AsyncMutex, WaitersAreGrantedInArrivalOrder) {
  constexpr int count = 64;
  Runtime runtime(4);
  AsyncMutex mutex;
  std::vector<int> order;  // written only while holding the lock
  runtime.run([&]() -> Task<void> {
    auto holder = co_await mutex.lock();
    std::vector<OneShotReceiver<bool>> done;
    for (int i = 0; i < count; ++i) {
      auto [sent, received] = make_oneshot<bool>();
      done.push_back(std::move(received));
      // Each waiter on a strand of its own, queued before the next one starts; granted, it resumes on
      // whichever worker takes its strand.
      auto waiter = [&, i, sent = std::move(sent)]() mutable -> Task<void> {
        auto guard = co_await mutex.lock();
        order.push_back(i);
        co_await yield();  // held across a suspension
        std::move(sent).send(true);
      };
      co_await start_on(asio::make_strand(runtime.context()), std::move(waiter));
    }
    holder.unlock();
    for (auto& receiver : done) {
      auto report = co_await await_report(std::move(receiver));
      EXPECT_EQ(report, std::optional<bool>(true));
    }
  });
  std::vector<int> expected;
  for (int i = 0; i < count; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

TEST(AsyncMutex, ACancelledWaiterLeavesTheQueueAndTheNextOneGetsTheLock) {
  Runtime runtime(4);
  AsyncMutex mutex;
  std::vector<std::string> order;  // written only while holding the lock
  runtime.run([&]() -> Task<void> {
    auto holder = co_await mutex.lock();
    // The signal outlives the waiter that listens to it: the waiter keeps it.
    auto cancel_b = std::make_shared<asio::cancellation_signal>();
    const Strand b_strand = asio::make_strand(runtime.context());
    std::vector<OneShotReceiver<std::string>> outcomes;
    for (std::string name : {"a", "b", "c"}) {
      auto [sent, received] = make_oneshot<std::string>();
      outcomes.push_back(std::move(received));
      auto waiter = [&, name, cancel_b, sent = std::move(sent)]() mutable -> Task<void> {
        try {
          auto guard = co_await mutex.lock();
          order.push_back(name);
          std::move(sent).send("granted");
        } catch (const boost::system::system_error& e) {
          std::move(sent).send(is_aborted(e) ? "aborted" : e.what());
        }
      };
      if (name == "b") {
        co_await start_on(b_strand, std::move(waiter), asio::bind_cancellation_slot(cancel_b->slot(), asio::detached));
      } else {
        co_await start_on(asio::make_strand(runtime.context()), std::move(waiter));
      }
    }
    // "b" gives up while the lock is still held: it hears so at once, not when the lock comes free.
    asio::post(b_strand, [cancel_b] { cancel_b->emit(asio::cancellation_type::terminal); });
    EXPECT_EQ(co_await await_report(std::move(outcomes[1])), std::optional<std::string>("aborted"));
    holder.unlock();
    EXPECT_EQ(co_await await_report(std::move(outcomes[0])), std::optional<std::string>("granted"));
    EXPECT_EQ(co_await await_report(std::move(outcomes[2])), std::optional<std::string>("granted"));
    EXPECT_TRUE(co_await is_free(mutex));
  });
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
}

TEST(AsyncMutex, AWaiterAbandonedByADeadlineNeverGetsTheLock) {
  Runtime runtime(4);
  AsyncMutex mutex;
  runtime.run([&]() -> Task<void> {
    auto holder = co_await mutex.lock();
    std::atomic<bool> got_it{false};
    auto late = co_await with_deadline(
        [&]() -> Task<int> {
          auto guard = co_await mutex.lock();
          got_it = true;
          co_return 1;
        }(),
        Clock::now() + 10ms);
    EXPECT_FALSE(late);
    EXPECT_FALSE(got_it);
    holder.unlock();
    EXPECT_TRUE(co_await is_free(mutex));
    EXPECT_FALSE(got_it);
  });
}

TEST(AsyncMutex, AHolderAbandonedByADeadlineReleasesTheLock) {
  Runtime runtime(4);
  AsyncMutex mutex;
  runtime.run([&]() -> Task<void> {
    std::atomic<bool> sentinel_destroyed{false};
    std::atomic<bool> holding{false};
    std::atomic<bool> went_on{false};
    auto [queued_sent, queued_done] = make_oneshot<bool>();
    auto [next_sent, next_done] = make_oneshot<bool>();

    // The next waiter queues behind the holder while the holder is still inside its deadline.
    auto next_waiter = [&, queued = std::move(queued_sent), sent = std::move(next_sent)]() mutable -> Task<void> {
      std::move(queued).send(true);
      auto guard = co_await mutex.lock();
      std::move(sent).send(holding.load());
    };
    auto abandoned = co_await with_deadline(
        [&]() -> Task<int> {
          auto guard = co_await mutex.lock();
          Sentinel sentinel{&sentinel_destroyed};
          // Cleared while unwinding, just before the guard lets the lock go.
          struct Holding {
            std::atomic<bool>& flag;
            ~Holding() { flag = false; }
          } mark{holding};
          holding = true;
          asio::co_spawn(runtime.executor(), std::move(next_waiter), asio::detached);
          co_await sleep(std::chrono::hours(1));
          went_on = true;
          co_return 1;
        }(),
        Clock::now() + 30ms);
    EXPECT_FALSE(abandoned);
    EXPECT_TRUE(sentinel_destroyed);
    EXPECT_FALSE(went_on);
    EXPECT_EQ(co_await await_report(std::move(queued_done)), std::optional<bool>(true));
    // The waiter got the lock, and only after the abandoned holder was gone.
    EXPECT_EQ(co_await await_report(std::move(next_done)), std::optional<bool>(false));
    EXPECT_TRUE(co_await is_free(mutex));
  });
}

// Grant and cancellation cross on different workers: the waiter's cancellation is emitted on its own
// strand while the holder releases on another. Whichever wins, the lock is never lost (it is free again
// afterwards) and never held twice.
TEST(AsyncMutex, GrantAndCancellationRacingNeverLoseOrDuplicateTheLock) {
  constexpr int iterations = 1500;
  Runtime runtime(4);
  AsyncMutex mutex;
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  int granted = 0, aborted = 0, unwound = 0, lost = 0, silent = 0;

  runtime.run([&]() -> Task<void> {
    for (int i = 0; i < iterations; ++i) {
      auto holder = std::make_shared<AsyncMutex::Guard>(co_await mutex.lock());
      auto waiter_strand = asio::make_strand(runtime.context());
      auto holder_strand = asio::make_strand(runtime.context());
      auto cancel = std::make_shared<asio::cancellation_signal>();
      auto [sent, outcome] = make_oneshot<std::string>();

      // The waiter keeps the signal it listens to alive for as long as it runs.
      auto waiter = [&, cancel, sent = std::move(sent)]() mutable -> Task<void> {
        try {
          auto guard = co_await mutex.lock();
          if (++holders > 1) ++overlaps;
          try {
            co_await yield();  // holding: a cancellation that came after the grant unwinds it here
          } catch (const boost::system::system_error&) {
            --holders;
            std::move(sent).send("unwound");
            co_return;
          }
          --holders;
          std::move(sent).send("granted");
        } catch (const boost::system::system_error& e) {
          std::move(sent).send(is_aborted(e) ? "aborted" : e.what());
        }
      };
      // On the waiter's strand: queue the waiter (it runs at once up to its wait), then start the race.
      asio::post(waiter_strand, [i, waiter = std::move(waiter), holder, cancel, waiter_strand, holder_strand]() mutable {
        asio::co_spawn(waiter_strand, std::move(waiter), asio::bind_cancellation_slot(cancel->slot(), asio::detached));
        // Alternate which side is set off first, for a mix of both orders.
        auto release = [holder] { holder->unlock(); };
        auto abandon = [cancel] { cancel->emit(asio::cancellation_type::terminal); };
        if (i % 2 == 0) {
          asio::post(holder_strand, release);
          asio::post(waiter_strand, abandon);
        } else {
          asio::post(waiter_strand, abandon);
          asio::post(holder_strand, release);
        }
      });
      holder.reset();

      auto result = co_await await_report(std::move(outcome));
      if (!result) {
        ++silent;
        break;
      }
      if (*result == "granted") ++granted;
      else if (*result == "aborted") ++aborted;
      else if (*result == "unwound") ++unwound;
      if (!co_await is_free(mutex)) {
        ++lost;
        break;
      }
    }
  });
  EXPECT_EQ(silent, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(granted + aborted + unwound, iterations);
  std::printf("granted %d, aborted (in the queue or just after the grant) %d, unwound while holding %d\n", granted,
              aborted, unwound);
}

TEST(AsyncMutex, OnlyOneHolderAtATimeUnderContention) {
  constexpr int tasks = 8;
  constexpr int rounds = 200;
  Runtime runtime(4);
  AsyncMutex mutex;
  long counter = 0;  // deliberately plain: only the mutex orders the accesses (TSan checks)
  std::vector<OneShotReceiver<bool>> done;
  for (int t = 0; t < tasks; ++t) {
    auto [sent, received] = make_oneshot<bool>();
    done.push_back(std::move(received));
    runtime.spawn([&, sent = std::move(sent)]() mutable -> Task<void> {
      for (int r = 0; r < rounds; ++r) {
        auto guard = co_await mutex.lock();
        const long seen = counter;
        if (r % 3 == 0) co_await yield();  // another task may run meanwhile, and this one may move thread
        counter = seen + 1;
      }
      std::move(sent).send(true);
    });
  }
  for (auto& receiver : done) {
    EXPECT_EQ(runtime.run(await_report(std::move(receiver), 60s)), std::optional<bool>(true));
  }
  EXPECT_EQ(runtime.run([&]() -> Task<long> {
    auto guard = co_await mutex.lock();
    co_return counter;
  }),
            long{tasks * rounds});
}

// The holder's guard and a queued waiter both outlive the mutex object: the release still reaches the
// waiter, which then holds the lock and releases it in turn (ASan checks nothing touches freed memory).
TEST(AsyncMutex, AGuardMayOutliveItsMutexObject) {
  Runtime runtime(2);
  auto outcome = runtime.run([&]() -> Task<std::optional<std::string>> {
    auto mutex = std::make_unique<AsyncMutex>();
    auto guard = co_await mutex->lock();
    auto [sent, received] = make_oneshot<std::string>();
    auto waiter = [locking = mutex->lock(), sent = std::move(sent)]() mutable -> Task<void> {
      auto granted = co_await std::move(locking);
      std::move(sent).send(granted ? "granted" : "empty guard");
    };
    // Started on this task's strand, the waiter is queued by the time co_spawn returns.
    const auto strand = co_await asio::this_coro::executor;
    asio::co_spawn(strand, std::move(waiter), asio::detached);
    mutex.reset();
    guard.unlock();
    co_return co_await await_report(std::move(received));
  });
  EXPECT_EQ(outcome, std::optional<std::string>("granted"));
}

TEST(Mutex, TheValueIsReachedOnlyThroughTheLock) {
  Runtime runtime(2);
  Mutex<std::string> text(3, 'x');
  Mutex<std::optional<std::vector<int>>> empty;
  runtime.run([&]() -> Task<void> {
    {
      auto locked = co_await text.lock();
      EXPECT_TRUE(locked);
      EXPECT_EQ(*locked, std::string("xxx"));
      locked->append(std::string("yz"));
      // While it is held, nobody else gets in.
      EXPECT_FALSE(co_await with_deadline(text.lock(), Clock::now() + 5ms));
      auto moved = std::move(locked);
      EXPECT_FALSE(locked);
      moved.unlock();
      EXPECT_FALSE(moved);
    }
    auto again = co_await text.lock();
    EXPECT_EQ(*again, std::string("xxxyz"));

    auto nothing = co_await empty.lock();
    EXPECT_FALSE(nothing->has_value());
    const std::vector<int> numbers{1, 2};
    nothing->emplace(numbers);
    nothing.unlock();
    // (No braced list in the same statement as a co_await: GCC 12 rejects it.)
    auto relocked = co_await empty.lock();
    EXPECT_EQ(**relocked, numbers);
  });
}

}  // namespace
}  // namespace tessway
