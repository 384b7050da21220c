// Blocking work (a transfer, a digest over a large artifact, an extraction) on a thread of its own, so
// it never holds up a worker of the asynchronous runtime; the answer comes back through a one-shot channel.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "src/base/oneshot.h"
#include "src/base/result.h"
#include "src/base/runtime.h"

namespace tessway::shell::updater {

// Set when the task waiting for the job has gone; long jobs look at it and give up early.
using Abandoned = std::shared_ptr<const std::atomic<bool>>;

inline constexpr std::string_view JOB_LOST = "the job ended without an answer";

// Runs job(abandoned) on a new detached thread. The job owns everything it uses (captured by value), so
// it may outlive the waiting task; when that task is destroyed first, `abandoned` is set.
template <class T, class Job>
  requires std::is_invocable_r_v<Result<T>, Job&, Abandoned>
Task<Result<T>> run_off_thread(Job job) {
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  struct MarkAbandoned {
    std::shared_ptr<std::atomic<bool>> flag;
    ~MarkAbandoned() { flag->store(true, std::memory_order_release); }
  } mark{abandoned};

  auto [sender, receiver] = make_oneshot<Result<T>>();
  // The sending thread still touches the runtime (the waiter's work guard) after the answer has been
  // posted; the waiter holds on until it has let go, so a runtime that ends right after cannot be touched.
  auto let_go = std::make_shared<std::promise<void>>();
  std::future<void> sender_done = let_go->get_future();
  bool started = true;
  try {
    std::thread([job = std::move(job), sender = std::move(sender), abandoned, let_go]() mutable {
      // An exception must not end the program from a thread nobody joins.
      Result<T> result = MessageError{"the job failed"};
      try {
        result = job(Abandoned(abandoned));
      } catch (...) {
      }
      std::move(sender).send(std::move(result));
      let_go->set_value();
    }).detach();
  } catch (const std::system_error&) {
    started = false;
  }
  if (!started) co_return MessageError{"cannot start a thread"};
  std::optional<Result<T>> answer = co_await std::move(receiver).receive();
  sender_done.wait();
  if (!answer) co_return MessageError{std::string(JOB_LOST)};
  co_return std::move(*answer);
}

}  // namespace tessway::shell::updater
