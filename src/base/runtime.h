#pragma once

// The asynchronous runtime: one io_context run by a pool of worker threads, on which every task of the
// program runs as a C++20 coroutine.

#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace tessway {

namespace asio = boost::asio;

template <class T = void>
using Task = boost::asio::awaitable<T>;

// One io_context run by a pool of worker threads that live until stop() or destruction.
//
// spawn() and run() start each task on a strand of its own: Asio delivers a cancellation on the thread
// that asks for it, and a task's own strand keeps that from racing with the task's frame.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 4);
  ~Runtime();  // stop() then join; call it from outside the pool
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor();
  asio::io_context& context();

  // Detached; an exception escaping the task is swallowed (tasks return their failures as values).
  void spawn(Task<void> task);

  // From a thread outside the pool: runs the task on the pool and blocks until it is done. Returns its
  // value or rethrows its exception. Throws std::logic_error when called from a worker (it would block
  // the thread that has to run the task) or after stop().
  template <class T>
  T run(Task<T> task);

  // The same two for a callable that makes the task, such as a lambda coroutine with captures. The
  // callable is kept for as long as its task runs: a lambda coroutine reaches its captures through the
  // closure, so spawn([&] -> Task<void> {...}()) with the closure a temporary reads freed memory.
  template <class F>
    requires std::is_invocable_v<std::decay_t<F>&>
  void spawn(F&& make_task);
  template <class F>
    requires std::is_invocable_v<std::decay_t<F>&>
  typename std::invoke_result_t<std::decay_t<F>&>::value_type run(F&& make_task);

  // Idempotent and safe from any thread: stops the context and, unless called from a worker, joins the
  // workers. Tasks that have not finished are left suspended; their frames go with the io_context.
  void stop();

 private:
  // Starts run()'s task, or throws when run() would wait forever.
  void start_blocking(Task<void> runner);

  asio::io_context context_;
  std::mutex work_mutex_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::mutex join_mutex_;
  std::vector<std::thread> workers_;
};

namespace detail {

// Where a task started by Runtime::run leaves its value or exception for the blocked caller. The worker
// hands over everything it holds before it signals, so afterwards only the caller touches the value or
// the exception (including the exception's release: libstdc++ counts those references in code that
// ThreadSanitizer cannot see, and std::promise would drop its share on the worker after the signal).
template <class T>
class RunOutcome {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;

  void set(std::optional<Value> value, std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (ready_) return;
    value_ = std::move(value);
    error_ = std::move(error);
    ready_ = true;
    ready_cv_.notify_one();
  }

  T take() {
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [this] { return ready_; });
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    if constexpr (!std::is_void_v<T>) return std::move(*value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::optional<Value> value_;
  std::exception_ptr error_;
};

// Makes the task of Runtime::run, awaits it and reports to the blocked caller. The maker (a callable
// and its captures) and the task are gone before the report; a frame destroyed unfinished reports a
// broken promise instead of leaving the caller waiting.
template <class T, class Make>
Task<void> run_and_report(Make make, RunOutcome<T>* outcome) {
  struct ReportIfAbandoned {
    RunOutcome<T>* outcome;
    ~ReportIfAbandoned() {
      if (outcome) outcome->set(std::nullopt, std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
    }
  } abandoned{outcome};
  std::optional<typename RunOutcome<T>::Value> value;
  std::exception_ptr error;
  {
    std::optional<Make> maker(std::in_place, std::move(make));
    try {
      if constexpr (std::is_void_v<T>) {
        co_await (*maker)();
        value.emplace(true);
      } else {
        value.emplace(co_await (*maker)());
      }
    } catch (...) {
      error = std::current_exception();
    }
  }
  // Once reported, the caller may return and take the outcome's storage with it.
  std::exchange(abandoned.outcome, nullptr)->set(std::move(value), std::move(error));
}

// Lets a ready-made task go through the same path as a callable.
template <class T>
class HandOver {
 public:
  explicit HandOver(Task<T> task) : task_(std::move(task)) {}
  Task<T> operator()() { return std::move(task_); }

 private:
  Task<T> task_;
};

}  // namespace detail

template <class T>
T Runtime::run(Task<T> task) {
  detail::RunOutcome<T> outcome;
  start_blocking(detail::run_and_report<T>(detail::HandOver<T>(std::move(task)), &outcome));
  return outcome.take();
}

template <class F>
  requires std::is_invocable_v<std::decay_t<F>&>
void Runtime::spawn(F&& make_task) {
  // co_spawn keeps the callable in the task's frame.
  asio::co_spawn(asio::make_strand(context_), std::forward<F>(make_task), asio::detached);
}

template <class F>
  requires std::is_invocable_v<std::decay_t<F>&>
typename std::invoke_result_t<std::decay_t<F>&>::value_type Runtime::run(F&& make_task) {
  using T = typename std::invoke_result_t<std::decay_t<F>&>::value_type;
  detail::RunOutcome<T> outcome;
  start_blocking(detail::run_and_report<T>(std::decay_t<F>(std::forward<F>(make_task)), &outcome));
  return outcome.take();
}

namespace detail {

// The completion handler of an operation that waits for another thread to finish it (a lock being
// granted, a value being sent). complete() never runs the handler inline: it posts it to the handler's
// own executor, so the granting or sending thread never resumes somebody else's coroutine in the middle
// of its own code, and the waiter resumes where it runs.
template <class... Args>
class ParkedHandler {
 public:
  virtual ~ParkedHandler() = default;
  virtual void complete(Args... args) = 0;
};

template <class Handler, class... Args>
class ParkedHandlerImpl final : public ParkedHandler<Args...> {
 public:
  explicit ParkedHandlerImpl(Handler&& handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {}

  // The work guard travels with the handler, so it is released on the waiter's own context once the
  // handler has run, never on the completing thread after the context may already be gone.
  void complete(Args... args) override {
    auto executor = asio::get_associated_executor(handler_);
    asio::post(executor,
               [handler = std::move(handler_), work = std::move(work_), ... args = std::move(args)]() mutable {
                 std::move(handler)(std::move(args)...);
               });
  }

 private:
  Handler handler_;
  // Keeps the waiter's context from running out of work while the waiter is parked.
  std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                     asio::execution::outstanding_work.tracked))>
      work_;
};

template <class... Args, class Handler>
std::unique_ptr<ParkedHandler<Args...>> park(Handler&& handler) {
  return std::make_unique<ParkedHandlerImpl<std::decay_t<Handler>, Args...>>(std::forward<Handler>(handler));
}

}  // namespace detail

}  // namespace tessway
