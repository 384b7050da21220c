#include "src/base/oneshot.h"

#include <atomic>
#include <cstdio>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "src/base/deadline.h"

namespace tessway {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

// A value that counts itself while it is held, so a test can tell that every value sent was released.
// Moving hands the value on, as moving a buffer does: the moved-from shell no longer counts. (Shells
// may sit in coroutine frames that a worker finishes destroying only after the awaiting caller has
// resumed; they hold nothing.)
struct Counted {
  static inline std::atomic<int> live{0};
  int value;
  bool held = true;
  explicit Counted(int v) : value(v) { ++live; }
  Counted(Counted&& other) noexcept : value(other.value), held(std::exchange(other.held, false)) {}
  Counted& operator=(Counted&& other) noexcept {
    if (this != &other) {
      if (held) --live;
      value = other.value;
      held = std::exchange(other.held, false);
    }
    return *this;
  }
  ~Counted() {
    if (held) --live;
  }
};

bool on_own_strand(const asio::any_io_executor& executor) {
  auto strand = executor.target<Strand>();
  return strand != nullptr && strand->running_in_this_thread();
}

TEST(OneShot, AValueSentFromAPlainThreadWakesTheReceiverOnItsOwnExecutor) {
  Runtime runtime(4);
  runtime.run([&]() -> Task<void> {
    auto [sender, receiver] = make_oneshot<std::string>();
    std::thread sending([sender = std::move(sender)]() mutable {
      std::this_thread::sleep_for(10ms);
      std::move(sender).send("from a plain thread");
    });
    const auto received = co_await std::move(receiver).receive();
    EXPECT_TRUE(on_own_strand(co_await asio::this_coro::executor));
    EXPECT_NE(received, std::nullopt);
    if (received) {
      EXPECT_EQ(*received, "from a plain thread");
    }
    sending.join();
  });
}

TEST(OneShot, AValueSentBeforeTheReceiveIsThereAtOnce) {
  Runtime runtime(2);
  auto [sender, receiver] = make_oneshot<std::unique_ptr<int>>();
  std::move(sender).send(std::make_unique<int>(5));
  auto received = runtime.run(std::move(receiver).receive());
  ASSERT_TRUE(received.has_value());
  ASSERT_NE(*received, nullptr);
  EXPECT_EQ(**received, 5);
}

TEST(OneShot, ADroppedSenderGivesNothing) {
  Runtime runtime(2);
  {
    // Dropped before the receive.
    auto [sender, receiver] = make_oneshot<int>();
    { auto gone = std::move(sender); }
    EXPECT_EQ(runtime.run(std::move(receiver).receive()), std::nullopt);
  }
  {
    // Dropped on another thread while the receiver waits.
    auto [sender, receiver] = make_oneshot<int>();
    std::thread dropping([sender = std::move(sender)]() mutable {
      std::this_thread::sleep_for(10ms);
      auto gone = std::move(sender);
    });
    EXPECT_EQ(runtime.run(std::move(receiver).receive()), std::nullopt);
    dropping.join();
  }
  {
    // Replaced by assignment: the old channel closes.
    auto [first_sender, first_receiver] = make_oneshot<int>();
    auto [second_sender, second_receiver] = make_oneshot<int>();
    first_sender = std::move(second_sender);
    EXPECT_EQ(runtime.run(std::move(first_receiver).receive()), std::nullopt);
    std::move(first_sender).send(2);
    EXPECT_EQ(runtime.run(std::move(second_receiver).receive()), std::optional<int>(2));
  }
  {
    // A moved-from receiver has nothing to wait for.
    auto [sender, receiver] = make_oneshot<int>();
    auto kept = std::move(receiver);
    EXPECT_EQ(runtime.run(std::move(receiver).receive()), std::nullopt);
    std::move(sender).send(3);
    EXPECT_EQ(runtime.run(std::move(kept).receive()), std::optional<int>(3));
  }
}

TEST(OneShot, ACancelledReceiveThrowsAndALaterValueIsDropped) {
  Runtime runtime(4);
  ASSERT_EQ(Counted::live.load(), 0);
  auto [sender, receiver] = make_oneshot<Counted>();
  auto outcome = runtime.run([&, receiver = std::move(receiver)]() mutable -> Task<std::string> {
    auto receiving = [&]() -> Task<std::string> {
      try {
        co_await std::move(receiver).receive();
        co_return "received";
      } catch (const boost::system::system_error& e) {
        co_return e.code() == asio::error::operation_aborted ? "aborted" : e.what();
      }
    };
    // Cancelled by a signal emitted on the receiver's own strand.
    // The spawned task keeps the signal alive for as long as it runs.
    const Strand strand = asio::make_strand(runtime.context());
    auto cancel = std::make_shared<asio::cancellation_signal>();
    auto [told, outcome] = make_oneshot<std::string>();
    asio::post(strand, [&, cancel, told = std::move(told)]() mutable {
      asio::co_spawn(
          strand,
          [&, cancel, told = std::move(told)]() mutable -> Task<void> { std::move(told).send(co_await receiving()); },
          asio::bind_cancellation_slot(cancel->slot(), asio::detached));
      // The receive is waiting by now: co_spawn on the strand we are on ran it up to its wait.
      cancel->emit(asio::cancellation_type::terminal);
    });
    auto result = co_await with_deadline(std::move(outcome).receive(), Clock::now() + 10s);
    co_return result && *result ? **result : "no outcome";
  });
  EXPECT_EQ(outcome, "aborted");
  std::move(sender).send(Counted(1));
  EXPECT_EQ(Counted::live.load(), 0);
}

TEST(OneShot, AReceiveAbandonedByADeadlineGivesUpAndTheSenderStillWorks) {
  Runtime runtime(4);
  auto [sender, receiver] = make_oneshot<Counted>();
  auto late = runtime.run(with_deadline(std::move(receiver).receive(), Clock::now() + 10ms));
  EXPECT_FALSE(late.has_value());
  std::move(sender).send(Counted(2));
  EXPECT_EQ(Counted::live.load(), 0);

  // A receiver dropped without receiving.
  auto [unheard_sender, unheard] = make_oneshot<Counted>();
  { auto gone = std::move(unheard); }
  std::move(unheard_sender).send(Counted(3));
  EXPECT_EQ(Counted::live.load(), 0);
}

// A send from a plain thread crossing a receive that a deadline abandons at the same moment: the value
// is either received or dropped, once, nothing waits forever, and by the time the abandoned receive has
// come back it holds nothing any more.
TEST(OneShot, SendAndAbandonRacingDeliverEachValueAtMostOnce) {
  constexpr int iterations = 300;
  int received = 0, abandoned = 0;
  {
    Runtime runtime(4);
    for (int i = 0; i < iterations; ++i) {
      auto [sender, receiver] = make_oneshot<Counted>();
      const auto moment = Clock::now() + 1ms;
      std::thread sending([sender = std::move(sender), moment, i]() mutable {
        std::this_thread::sleep_until(moment);
        std::move(sender).send(Counted(i));
      });
      auto outcome = runtime.run(with_deadline(std::move(receiver).receive(), moment));
      sending.join();
      const bool in_time = outcome.has_value();
      if (in_time) {
        EXPECT_TRUE(outcome->has_value());
        if (*outcome) {
          EXPECT_EQ((*outcome)->value, i);
        }
        ++received;
      } else {
        ++abandoned;
      }
      outcome.reset();
      ASSERT_EQ(Counted::live.load(), 0) << "iteration " << i << (in_time ? ", received" : ", abandoned");
    }
  }
  EXPECT_EQ(received + abandoned, iterations);
  EXPECT_EQ(Counted::live.load(), 0);
  std::printf("received %d, abandoned %d\n", received, abandoned);
}

}  // namespace
}  // namespace tessway
