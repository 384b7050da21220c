#include "src/base/async_mutex.h"

#include <cstdint>
#include <map>
#include <mutex>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tessway {

using Parked = detail::ParkedHandler<boost::system::error_code, AsyncMutex::Guard>;

struct AsyncMutex::State {
  class CancelWait;

  std::mutex mutex;
  bool locked = false;
  std::uint64_t next_ticket = 0;
  // Keyed by arrival, so begin() is the longest waiter; a cancelled waiter is found by its ticket.
  std::map<std::uint64_t, std::unique_ptr<Parked>> waiters;

  bool try_acquire() {
    std::lock_guard lock(mutex);
    if (locked) return false;
    locked = true;
    return true;
  }

  // Passes the lock straight to the longest waiter, so it never looks free while anybody waits.
  static void release(const std::shared_ptr<State>& state) {
    std::unique_ptr<Parked> next;
    {
      std::lock_guard lock(state->mutex);
      if (state->waiters.empty()) {
        state->locked = false;
        return;
      }
      auto first = state->waiters.begin();
      next = std::move(first->second);
      state->waiters.erase(first);
    }
    // The guard travels with the completion: if the waiter is never resumed (its context goes away) or
    // is unwound right after resuming, the guard's destruction passes the lock on again.
    next->complete({}, Guard(state));
  }
};

// Sits in the waiter's cancellation slot. It may be emitted after the grant (the slot is cleared only
// when the waiter resumes); by then the ticket is gone from the queue and nothing happens.
class AsyncMutex::State::CancelWait {
 public:
  CancelWait(std::weak_ptr<State> state, std::uint64_t ticket) : state_(std::move(state)), ticket_(ticket) {}

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    auto state = state_.lock();
    if (!state) return;
    std::unique_ptr<Parked> waiter;
    {
      std::lock_guard lock(state->mutex);
      auto found = state->waiters.find(ticket_);
      if (found == state->waiters.end()) return;
      waiter = std::move(found->second);
      state->waiters.erase(found);
    }
    waiter->complete(asio::error::operation_aborted, AsyncMutex::Guard());
  }

 private:
  // Weak: the slot belongs to the waiter, which the queue owns while it waits.
  std::weak_ptr<State> state_;
  std::uint64_t ticket_;
};

void AsyncMutex::Guard::unlock() {
  if (auto state = std::move(state_)) State::release(state);
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::~AsyncMutex() = default;

Task<AsyncMutex::Guard> AsyncMutex::lock() { return lock_shared(state_); }

Task<AsyncMutex::Guard> AsyncMutex::lock_shared(std::shared_ptr<State> state) {
  // Uncontended: no suspension, so nothing can interrupt it.
  if (state->try_acquire()) co_return Guard(std::move(state));

  // The state moves into the initiation, so this frame does not keep the queue alive while it waits in it.
  auto initiation = [](auto handler, std::shared_ptr<State> state) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(state->mutex);
    if (!state->locked) {
      // Released between the first try and now.
      state->locked = true;
      lock.unlock();
      detail::park<boost::system::error_code, Guard>(std::move(handler))->complete({}, Guard(state));
      return;
    }
    const std::uint64_t ticket = state->next_ticket++;
    // Installed before the waiter is visible to other threads: once it is queued, a grant may resume it
    // on another worker at any moment.
    if (slot.is_connected()) slot.template emplace<State::CancelWait>(state, ticket);
    state->waiters.emplace(ticket, detail::park<boost::system::error_code, Guard>(std::move(handler)));
  };
  Guard guard = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code, Guard)>(
      std::move(initiation), asio::use_awaitable, std::move(state));

  // Granted, but cancelled before this coroutine resumed: pass the lock on rather than hold it while
  // abandoned.
  if (co_await asio::this_coro::throw_if_cancelled()) {
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      guard.unlock();
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  co_return guard;
}

}  // namespace tessway
