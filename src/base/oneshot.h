#pragma once

// One value handed from anywhere (a worker, the GTK main thread answering a dialog, a plain thread) to
// one waiting task.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/base/runtime.h"

namespace tessway {

namespace detail {

template <class T>
struct OneShotState {
  using Parked = ParkedHandler<boost::system::error_code, std::optional<T>>;

  std::mutex mutex;
  bool closed = false;  // sent, or the sender went unsent
  std::optional<T> value;
  std::unique_ptr<Parked> receiver;  // the waiting receive(), if it waits

  // Takes the receiver away if it still waits, so exactly one of send/drop/cancel completes it.
  class CancelReceive {
   public:
    explicit CancelReceive(std::weak_ptr<OneShotState> state) : state_(std::move(state)) {}
    void operator()(asio::cancellation_type_t type) {
      if (type == asio::cancellation_type::none) return;
      auto state = state_.lock();
      if (!state) return;
      std::unique_ptr<Parked> waiting;
      {
        std::lock_guard lock(state->mutex);
        waiting = std::move(state->receiver);
      }
      if (waiting) waiting->complete(asio::error::operation_aborted, std::nullopt);
    }

   private:
    // Weak: the slot belongs to the receiving coroutine, which the state owns while it waits.
    std::weak_ptr<OneShotState> state_;
  };
};

}  // namespace detail

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

// Move-only. send() may be called from any thread. Dropping the sender unsent wakes the receiver with
// nullopt. A moved-from sender does nothing.
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { finish(std::nullopt); }

  void send(T value) && { finish(std::optional<T>(std::move(value))); }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  void finish(std::optional<T> value) {
    auto state = std::move(state_);
    if (!state) return;
    std::unique_ptr<typename detail::OneShotState<T>::Parked> waiting;
    {
      std::lock_guard lock(state->mutex);
      state->closed = true;
      waiting = std::move(state->receiver);
      if (!waiting) state->value = std::move(value);
    }
    if (waiting) waiting->complete({}, std::move(value));
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

// Move-only. receive() completes on the receiving coroutine's executor, with the value, or with nullopt
// when the sender went unsent (or the receiver was moved from). A cancelled receive (any cancellation
// type) throws boost::system::system_error(operation_aborted), and a value sent later is dropped.
template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;

  Task<std::optional<T>> receive() && { return receive_from(std::move(state_)); }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  using State = detail::OneShotState<T>;

  static std::optional<std::optional<T>> take_if_closed(State& state) {
    std::lock_guard lock(state.mutex);
    if (!state.closed) return std::nullopt;
    return std::optional<std::optional<T>>(std::exchange(state.value, std::nullopt));
  }

  static Task<std::optional<T>> receive_from(std::shared_ptr<State> state) {
    if (!state) co_return std::nullopt;
    // Already sent or dropped: no suspension.
    if (auto ready = take_if_closed(*state)) co_return std::move(*ready);

    // The state moves into the initiation, so this frame does not keep it alive while it waits in it.
    auto initiation = [](auto handler, std::shared_ptr<State> state) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      std::unique_lock lock(state->mutex);
      if (state->closed) {
        std::optional<T> value = std::exchange(state->value, std::nullopt);
        lock.unlock();
        detail::park<boost::system::error_code, std::optional<T>>(std::move(handler))->complete({}, std::move(value));
        return;
      }
      // Installed before the receiver is visible to a sending thread.
      if (slot.is_connected()) slot.template emplace<typename State::CancelReceive>(state);
      state->receiver = detail::park<boost::system::error_code, std::optional<T>>(std::move(handler));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                            void(boost::system::error_code, std::optional<T>)>(
        std::move(initiation), asio::use_awaitable, std::move(state));
  }

  std::shared_ptr<State> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace tessway
