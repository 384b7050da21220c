#pragma once

// A mutex for coroutines: waiting for it suspends the task instead of blocking a thread, the lock may be
// held across co_awaits, and waiters are granted the lock strictly in the order they asked.

#include <memory>
#include <type_traits>
#include <utility>

#include "src/base/runtime.h"

namespace tessway {

// FIFO asynchronous mutex. A waiter whose wait is cancelled (any cancellation type; a coroutine passes on
// terminal cancellation, e.g. when it lost an `||` race or with_deadline abandoned it) leaves the queue
// and lock() throws boost::system::system_error(operation_aborted); it never ends up holding the lock,
// also when the grant and the cancellation cross. The guard releases on destruction, so a holder whose
// coroutine is abandoned or unwound lets the next waiter in.
//
// The queue is shared with the guards and the waiters, so a guard may outlive the AsyncMutex object; a
// waiter still queued when the last owner goes is dropped with its suspended coroutine.
class AsyncMutex {
  struct State;

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    // Hands the lock to the next waiter, if any. Does nothing on an empty guard.
    void unlock();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes at once when the mutex is free and nobody waits; otherwise joins the back of the queue.
  Task<Guard> lock();

 private:
  // Holds the state itself, so the task stays valid even if it outlives this object before it starts.
  static Task<Guard> lock_shared(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

// A value that can only be reached while holding its AsyncMutex.
template <class T>
class Mutex {
 public:
  class Locked {
   public:
    Locked() = default;
    Locked(Locked&& other) noexcept
        : guard_(std::move(other.guard_)), value_(std::exchange(other.value_, nullptr)) {}
    Locked& operator=(Locked&& other) noexcept {
      if (this != &other) {
        guard_ = std::move(other.guard_);
        value_ = std::exchange(other.value_, nullptr);
      }
      return *this;
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    // After unlock() the value is out of reach.
    void unlock() {
      value_ = nullptr;
      guard_.unlock();
    }
    explicit operator bool() const { return value_ != nullptr; }

   private:
    friend class Mutex;
    Locked(AsyncMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    AsyncMutex::Guard guard_;
    T* value_ = nullptr;
  };

  template <class... A>
    requires(!(sizeof...(A) == 1 && (std::is_same_v<std::remove_cvref_t<A>, Mutex> && ...)))
  explicit Mutex(A&&... args) : value_(std::forward<A>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Task<Locked> lock() { return lock_value(mutex_.lock(), &value_); }

 private:
  static Task<Locked> lock_value(Task<AsyncMutex::Guard> locking, T* value) {
    AsyncMutex::Guard guard = co_await std::move(locking);
    co_return Locked(std::move(guard), value);
  }

  AsyncMutex mutex_;
  T value_;
};

}  // namespace tessway
