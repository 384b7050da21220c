#pragma once

// Deadlines around asynchronous operations.

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/cancellation_condition.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/base/runtime.h"

namespace tessway {

namespace detail {

// The operation and its timer run on one strand. The group emits the cancellation from whichever of the
// two completed first; on an unserialised multi-threaded executor that would touch the operation's
// frame from one worker while it runs on another. A caller already on a strand keeps it, so deadlines
// nested inside the operation share it.
inline asio::any_io_executor serial_executor(const asio::any_io_executor& executor) {
  if (executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
      executor.target<asio::strand<asio::any_io_executor>>() != nullptr) {
    return executor;
  }
  if (auto* pool = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*pool);
  return asio::make_strand(executor);
}

// co_spawn hands back a default-constructed value beside an exception, so the value travels in an optional
// and T need not be default-constructible.
template <class T>
Task<std::optional<T>> finish_as_optional(Task<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

inline Task<bool> finish_as_true(Task<void> op) {
  co_await std::move(op);
  co_return true;
}

}  // namespace detail

// Runs op; when `deadline` passes first, op is abandoned: it gets terminal cancellation, its frame unwinds
// and releases what it holds (a lock it holds or waits for, its buffers), and nullopt comes back once
// that is done. Cancellation lands only where op waits: a step that completes without waiting is not
// interrupted, but op can start no new wait afterwards. An exception thrown by op comes back at once,
// unchanged. If the caller itself is cancelled, op is cancelled too and its own outcome comes back.
//
// Not `op || timer`: Asio 1.81's operator|| waits for the first *successful* branch, so an op that throws
// is only heard of when the timer fires, and then as the timer having won, its exception dropped.
template <class T>
  requires(!std::is_void_v<T>)
Task<std::optional<T>> with_deadline(Task<T> op, std::chrono::steady_clock::time_point deadline) {
  const asio::any_io_executor executor = detail::serial_executor(co_await asio::this_coro::executor);
  asio::steady_timer timer(executor, deadline);
  auto [order, failure, value, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, detail::finish_as_optional(std::move(op)), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(asio::cancellation_type::terminal), asio::use_awaitable);
  // The timer finishing first without an error is the deadline passing; with an error it was cancelled
  // along with op by our own caller, and op's outcome stands.
  if (order[0] == 1 && !timer_error) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return std::move(value);
}

// true: op finished in time.
inline Task<bool> with_deadline(Task<void> op, std::chrono::steady_clock::time_point deadline) {
  std::optional<bool> finished = co_await with_deadline(detail::finish_as_true(std::move(op)), deadline);
  co_return finished.has_value();
}

}  // namespace tessway
