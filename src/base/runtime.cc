#include "src/base/runtime.h"

namespace tessway {

Runtime::Runtime(unsigned threads) : context_(static_cast<int>(threads == 0 ? 1 : threads)) {
  work_.emplace(context_.get_executor());
  const unsigned count = threads == 0 ? 1 : threads;
  workers_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    workers_.emplace_back([this] {
      // A handler that throws must not take a worker down with it; run() returns normally only once the
      // context is stopped.
      for (;;) {
        try {
          context_.run();
          return;
        } catch (...) {
        }
      }
    });
  }
}

Runtime::~Runtime() { stop(); }

asio::any_io_executor Runtime::executor() { return context_.get_executor(); }

asio::io_context& Runtime::context() { return context_; }

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(asio::make_strand(context_), std::move(task), asio::detached);
}

void Runtime::start_blocking(Task<void> runner) {
  if (context_.get_executor().running_in_this_thread()) {
    throw std::logic_error("Runtime::run called from one of its own worker threads");
  }
  if (context_.stopped()) throw std::logic_error("Runtime::run called after stop");
  asio::co_spawn(asio::make_strand(context_), std::move(runner), asio::detached);
}

void Runtime::stop() {
  {
    std::lock_guard lock(work_mutex_);
    work_.reset();
  }
  context_.stop();
  // A worker cannot join itself (nor wait for a joiner that waits for it); the owner joins later.
  if (context_.get_executor().running_in_this_thread()) return;
  std::lock_guard lock(join_mutex_);
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

}  // namespace tessway
